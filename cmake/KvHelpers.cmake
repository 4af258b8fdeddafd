# kv_test(NAME SOURCES src... LIBS lib... [LABELS label...])
# One GoogleTest executable; its cases are registered with CTest one by one.
# Tests run from the build directory's tests/ folder, so they may write
# scratch files there.
function(kv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # No station.conf of the user's takes part: the programs look for it in a
  # folder that does not exist.
  set(props PROPERTIES ENVIRONMENT "XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/tests/no-config")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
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
endfunction()

# kv_internal(NAME src...): an internal static library of hidden, PIC objects.
function(kv_internal name)
  add_library(${name} STATIC ${ARGN})
endfunction()

# kv_shared_library(NAME PREFIX p HEADER template SOURCES src... LIBS lib... RECORDS file...)
# One deliverable shared library: NAME.so.1.0.0 with SONAME NAME.so.1 in the
# programs' folder (build/apps, where kavrolive looks for its libraries),
# exporting the names that start with PREFIX and nothing else (a linker
# version script). Its public header is made from HEADER: the text
# @KV_RECORDS@ is replaced by the plain C record files RECORDS, so the header
# stands alone; it lands in build/include/ and is the target's public include.
# The library tests (tests/libs) list the symbols and compile the header.
# An install puts the library into the library folder, its header into
# include/kavro-console/ and a pkg-config file beside (cmake/KvInstall.cmake).
function(kv_shared_library name)
  cmake_parse_arguments(L "" "PREFIX;HEADER" "SOURCES;LIBS;RECORDS" ${ARGN})
  set(KV_RECORDS "")
  foreach(r ${L_RECORDS})
    file(READ ${r} text)
    string(APPEND KV_RECORDS "${text}\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${r})
  endforeach()
  get_filename_component(hname ${L_HEADER} NAME_WLE)
  set(header ${PROJECT_BINARY_DIR}/include/${hname})
  configure_file(${L_HEADER} ${header} @ONLY)

  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${script} "{\n  global: ${L_PREFIX}*;\n  local: *;\n};\n")

  add_library(${name} SHARED ${L_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    VERSION ${PROJECT_VERSION}
    SOVERSION 1
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/apps
    LINK_DEPENDS ${script}
    KV_PREFIX ${L_PREFIX}
    KV_HEADER ${header})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${KV_HEADER_FOLDER}>)
  target_link_libraries(${name} PRIVATE ${L_LIBS})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  # Every symbol resolved at link time (sanitizer runtimes come from the program).
  if(NOT KV_SANITIZE AND NOT KV_BUILD_FUZZ)
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(GLOBAL APPEND PROPERTY KV_SHARED_LIBRARIES ${name})
endfunction()
