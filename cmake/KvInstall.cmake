# cmake --install build --prefix P: the programs into bin/, the shared
# libraries with their SONAME links into the library folder, their headers
# into include/kavro-console/, a pkg-config file per library, the CMake
# package KavroConsole (find_package(KavroConsole) gives the imported targets
# KavroConsole::classic, ::kavro, ::quatro and ::kvcore) and the manual pages.
include(CMakePackageConfigHelpers)

set(kv_programs classicd kavroenc kavrosim kavrolog)
if(TARGET kavrolive)
  list(APPEND kv_programs kavrolive)
endif()
install(TARGETS ${kv_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

get_property(kv_libs GLOBAL PROPERTY KV_SHARED_LIBRARIES)
set(kv_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(kv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KavroConsole)
# The pkg-config files find the prefix from their own folder, so that an
# install under --prefix P (chosen after configuring) works as it stands.
file(RELATIVE_PATH KV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KV_PC_TO_PREFIX "${KV_PC_TO_PREFIX}")
foreach(lib ${kv_libs})
  # libclassic -> KavroConsole::classic, linked as -lclassic.
  string(REGEX REPLACE "^lib" "" short ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${short})
  get_target_property(header ${lib} KV_HEADER)
  install(TARGETS ${lib} EXPORT KavroConsoleTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${KV_HEADER_FOLDER})
  set(KV_PC_NAME ${lib})
  set(KV_PC_LINK ${short})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kavro-console.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${kv_pc_dir})
endforeach()

install(EXPORT KavroConsoleTargets NAMESPACE KavroConsole:: DESTINATION ${kv_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KavroConsoleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KavroConsoleConfig.cmake INSTALL_DESTINATION ${kv_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KavroConsoleConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KavroConsoleConfig.cmake
  ${PROJECT_BINARY_DIR}/KavroConsoleConfigVersion.cmake DESTINATION ${kv_cmake_dir})

# Manual pages: section 1 for the programs, section 3 for the libraries.
file(GLOB kv_man1 ${PROJECT_SOURCE_DIR}/docs/man/*.1)
file(GLOB kv_man3 ${PROJECT_SOURCE_DIR}/docs/man/*.3)
install(FILES ${kv_man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kv_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# One link page per function (man kvt_decode), pointing at its library's page:
# the names a library page describes, each as ".BR name ()".
foreach(page ${kv_man3})
  get_filename_component(lib ${page} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  file(STRINGS ${page} entries REGEX "^\\.BR [a-z0-9_]+ \\(\\)$")
  foreach(entry ${entries})
    string(REGEX REPLACE "^\\.BR ([a-z0-9_]+) .*$" "\\1" fn "${entry}")
    file(WRITE ${PROJECT_BINARY_DIR}/man3/${fn}.3 ".so man3/${lib}\n")
    install(FILES ${PROJECT_BINARY_DIR}/man3/${fn}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  endforeach()
endforeach()
