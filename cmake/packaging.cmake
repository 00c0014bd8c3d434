# The Debian packages, made by CPack from the install components (scripts/package runs it):
#   qel-sync         the tool (component tool): the program, its manual page, bash completion and
#                    the systemd user units; it runs git;
#   libqel-sync-dev  the development files (component dev): headers, static libraries, the CMake
#                    package and qel_sync.pc.
# Each package also carries the copyright file and the compressed changelog Debian expects in
# /usr/share/doc/<package>.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-sync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each component's description starts with its own synopsis line. CPackDeb puts the summary
# before it unless the summary is CPack's default, so the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(QEL_PACKAGE_MAINTAINER "qel sync maintainers <maintainers@qel-sync.example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)

set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Installed files are root's, readable by all (lintian checks the modes).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME qel-sync)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION vcs)
# The C and C++ libraries from the binary (dpkg-shlibdeps), and git, which the tool runs.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "git")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "keep one branch of a git working copy in sync with its remote
qel-sync pulls (rebasing local commits onto the remote's) and pushes one
branch of a working copy, optionally committing local changes first, and
records every outcome with a retry back-off in a per-user settings file. It is
meant for notes and configuration repositories synced from cron, the systemd
user timers it ships (qel-sync@.timer, qel-sync-commit@.timer), or its watch
service, which syncs seconds after each save (qel-sync-watch@.service).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqel-sync-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Static libraries built with g++ 12 against its C++23 standard library: a host compiles with
# that library's headers. The libraries start git at run time.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "git, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "git-backed sync library (development files)
Static C++23 libraries that keep one branch of a git working copy in sync with
its remote: a git runner with time limits, push and pull of a branch, and a
crash-safe per-user settings record of every outcome. This package holds the
headers, the static libraries, the CMake package (find_package(qel_sync)) and
qel_sync.pc for pkg-config.")

# Debian's documentation files of each package.
find_program(QEL_GZIP gzip REQUIRED)
string(TIMESTAMP QEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component tool dev)
  string(TOUPPER ${component} upper)
  set(QEL_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(QEL_DOC_DIR ${PROJECT_BINARY_DIR}/packaging/doc/${QEL_DEB_PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${QEL_DOC_DIR}/changelog
                 @ONLY)
  add_custom_command(
    OUTPUT ${QEL_DOC_DIR}/changelog.gz
    COMMAND ${QEL_GZIP} -9nkf ${QEL_DOC_DIR}/changelog
    DEPENDS ${QEL_DOC_DIR}/changelog
    COMMENT "Compressing the changelog of ${QEL_DEB_PACKAGE}")
  add_custom_target(qel_changelog_${component} ALL DEPENDS ${QEL_DOC_DIR}/changelog.gz)
  install(FILES ${QEL_DOC_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QEL_DEB_PACKAGE}
          COMPONENT ${component})
endforeach()

include(CPack)
