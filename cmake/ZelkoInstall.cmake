# The installable package: headers, the runtime library, the plug-in in its sub-folder beside it, the
# program, a CMake package (find_package(zelko) -> zelko::zelko) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/include/zelko DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(TARGETS zelko LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zelko_plugin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/llama_cpp)
install(TARGETS zelko_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(RELATIVE_PATH ZELKO_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(zelko_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${ZELKO_BIN_TO_LIB}")

set(ZELKO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelko)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelkoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/zelkoConfig.cmake
  INSTALL_DESTINATION ${ZELKO_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zelkoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zelkoConfig.cmake ${CMAKE_BINARY_DIR}/package/zelkoConfigVersion.cmake
        DESTINATION ${ZELKO_CMAKE_DIR})

# Relocatable: the prefix is found from the .pc file's own place, so `cmake --install --prefix` works.
file(RELATIVE_PATH ZELKO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelko.pc.in ${CMAKE_BINARY_DIR}/package/zelko.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zelko.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
