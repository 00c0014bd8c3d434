# Installs the package: the public headers, the static libraries and the CMake package files, so
# that a host writes find_package(qel_sync CONFIG REQUIRED) and links qel::sync.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_sync)

install(TARGETS qel_base qel_git qel_sync_settings qel_sync
        EXPORT qel_syncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qel ${PROJECT_BINARY_DIR}/include/qel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qel_syncTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR})

configure_package_config_file(cmake/qel_syncConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qel_syncConfig.cmake
                              INSTALL_DESTINATION ${QEL_CMAKE_DIR})
# 0.x releases may change the interface with every minor version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_syncConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qel_syncConfig.cmake
              ${PROJECT_BINARY_DIR}/qel_syncConfigVersion.cmake
        DESTINATION ${QEL_CMAKE_DIR})
