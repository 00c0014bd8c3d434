# Installs the package in two components, which scripts/package turns into two Debian packages:
#   dev:  the public headers, the static libraries, the CMake package files (a host writes
#         find_package(qel_sync CONFIG REQUIRED) and links qel::sync) and qel_sync.pc for hosts
#         that build with pkg-config;
#   tool: qel-sync (installed in tools/qel_sync), its manual page, its bash completion and the
#         systemd user units that run it from a timer.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_sync)

install(TARGETS qel_base qel_git qel_sync_settings qel_sync
        EXPORT qel_syncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qel ${PROJECT_BINARY_DIR}/include/qel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)
install(EXPORT qel_syncTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(cmake/qel_syncConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qel_syncConfig.cmake
                              INSTALL_DESTINATION ${QEL_CMAKE_DIR})
# 0.x releases may change the interface with every minor version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_syncConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qel_syncConfig.cmake
              ${PROJECT_BINARY_DIR}/qel_syncConfigVersion.cmake
        DESTINATION ${QEL_CMAKE_DIR}
        COMPONENT dev)

if(WIN32)
  return()
endif()

# qel_install_for_prefix(<template> <destination> <component>): installs the file <template>
# (in packaging/) configured twice: now with this build's variables, and at install time with
# @QEL_PREFIX@ as the prefix it is installed into, which cmake --install --prefix decides only
# then (CPack installs with the prefix /usr under DESTDIR). The installed name drops ".in".
set(QEL_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
function(qel_install_for_prefix template destination component)
  string(REGEX REPLACE "\\.in$" "" name "${template}")
  set(QEL_PREFIX "@QEL_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${template}
                 ${QEL_PACKAGING_DIR}/build-time/${template} @ONLY)
  install(
    CODE "set(QEL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${QEL_PACKAGING_DIR}/build-time/${template}\"
               \"${QEL_PACKAGING_DIR}/install-time/${name}\" @ONLY)
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\"
     TYPE FILE FILES \"${QEL_PACKAGING_DIR}/install-time/${name}\")"
    COMPONENT ${component})
endfunction()

# qel_sync.pc, for hosts that build with pkg-config.
qel_install_for_prefix(qel_sync.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)

if(NOT TARGET qel-sync)
  return()
endif()

# The tool's manual page and its companions. The page is installed compressed, as man-db
# expects; gzip -n keeps the name and time out, so the same source gives the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/qel-sync.1.in ${QEL_PACKAGING_DIR}/qel-sync.1
               @ONLY)
find_program(QEL_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${QEL_PACKAGING_DIR}/qel-sync.1.gz
  COMMAND ${QEL_GZIP} -9nkf ${QEL_PACKAGING_DIR}/qel-sync.1
  DEPENDS ${QEL_PACKAGING_DIR}/qel-sync.1
  COMMENT "Compressing the manual page qel-sync(1)")
add_custom_target(qel_sync_manual_page ALL DEPENDS ${QEL_PACKAGING_DIR}/qel-sync.1.gz)
install(FILES ${QEL_PACKAGING_DIR}/qel-sync.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/qel-sync
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT tool)

# The user units start the tool where it is installed. systemd looks for user units in
# <prefix>/lib/systemd/user for the prefixes /usr and /usr/local; elsewhere link or copy them
# into ~/.config/systemd/user.
set(QEL_SYSTEMD_USER_UNIT_DIR lib/systemd/user
    CACHE STRING "Where the systemd user units are installed, relative to the prefix")
foreach(unit qel-sync@.service qel-sync@.timer qel-sync-commit@.service qel-sync-commit@.timer
             qel-sync-watch@.service)
  qel_install_for_prefix(systemd/${unit}.in ${QEL_SYSTEMD_USER_UNIT_DIR} tool)
endforeach()
