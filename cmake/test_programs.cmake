# Registration of the GoogleTest programs with ctest: qel_add_test_program(target [PROPERTIES ...])
#
# Native builds: one ctest test per GoogleTest test, discovered when ctest runs (PROPERTIES are
# set on each). Windows cross builds: one ctest test per program, named after the target. It runs
# the program under wine once for all of its tests through cmake/run_windows_tests.sh, which keeps
# GoogleTest's XML report and the console output in ${CMAKE_BINARY_DIR}/test-results; every wine
# start costs 0.1-0.3 s and may fail on a loaded machine, so one start per program is both faster
# and safer than one per test. PROPERTIES are set on that one test, and its environment makes
# the Windows git of QEL_WINDOWS_GIT_DIR (a Unix path; empty for none) the first program found
# on the Windows search path.
set(QEL_WINDOWS_GIT_DIR "" CACHE PATH
    "Windows cross builds: directory holding git.exe for the tests under wine (empty: none)")

function(qel_add_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  if(NOT WIN32)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${arg_PROPERTIES})
    return()
  endif()

  add_test(NAME ${target}
           COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run_windows_tests.sh
                   ${CMAKE_BINARY_DIR}/test-results "${CMAKE_CROSSCOMPILING_EMULATOR}"
                   $<TARGET_FILE:${target}>)
  if(arg_PROPERTIES)
    set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
  endif()
  # wine reads the Windows search path's first entries from WINEPATH. Its drive Z: is the Unix
  # root in every prefix wineboot makes. Without a git, WINEPATH is removed, so that no other
  # git is found either and the real-git tests skip.
  if(QEL_WINDOWS_GIT_DIR)
    string(REPLACE "/" "\\" windows_git_dir "Z:${QEL_WINDOWS_GIT_DIR}")
    set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "WINEPATH=set:${windows_git_dir}")
  else()
    set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT_MODIFICATION "WINEPATH=unset:")
  endif()
  # A guard against a hung program only: all of its tests run in this one test.
  get_test_property(${target} TIMEOUT timeout)
  if(NOT timeout)
    set_tests_properties(${target} PROPERTIES TIMEOUT 1500)
  endif()
endfunction()
