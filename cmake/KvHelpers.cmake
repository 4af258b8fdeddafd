# kv_test(NAME SOURCES src... LIBS lib... [LABELS label...])
# One GoogleTest executable; its cases are registered with CTest one by one.
# Tests run from the build directory's tests/ folder, so they may write
# scratch files there.
function(kv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  # NO_PRETTY_VALUES: parameterised cases keep their own names; the printed
  # parameter would put raw bytes (pointers among them) into the CTest name.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    ${props})
endfunction()

# kv_bench(NAME SOURCES src... LIBS lib...): a Google Benchmark program,
# built with the tree but never run by the tests.
function(kv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# kv_internal(NAME src...): an internal static library of hidden, PIC objects.
function(kv_internal name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
