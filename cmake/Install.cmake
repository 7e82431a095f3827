# cmake --install: the static library, its public headers (include/tarvine/,
# reached as <tarvine/NAME.hpp>), the CMake package tarvine_core and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(tarvine_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvine_core)

install(TARGETS tarvine_core EXPORT tarvine_core_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarvine DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")

install(EXPORT tarvine_core_targets NAMESPACE tarvine:: FILE tarvine_coreTargets.cmake
        DESTINATION ${tarvine_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvine_coreConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tarvine_coreConfig.cmake
                              INSTALL_DESTINATION ${tarvine_package_dir})
# Under 0.x every minor release may break the API.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(tarvine_compatibility SameMinorVersion)
else()
  set(tarvine_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvine_coreConfigVersion.cmake
                                 COMPATIBILITY ${tarvine_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/tarvine_coreConfig.cmake
              ${PROJECT_BINARY_DIR}/tarvine_coreConfigVersion.cmake
        DESTINATION ${tarvine_package_dir})

# The .pc file finds its prefix from its own place, so the tree can be
# installed with --prefix anywhere. Absolute library and include directories
# (as distributions pass them) are used as they are, and then the prefix is
# the configured one.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(tarvine_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH tarvine_pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" tarvine_pc_prefix "\${pcfiledir}/${tarvine_pc_prefix}")
endif()
# Appending an absolute path replaces the "${prefix}" before it.
set(tarvine_pc_libdir "\${prefix}")
cmake_path(APPEND tarvine_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
set(tarvine_pc_includedir "\${prefix}")
cmake_path(APPEND tarvine_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarvine_core.pc.in
               ${PROJECT_BINARY_DIR}/tarvine_core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvine_core.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
