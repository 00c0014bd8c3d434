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

# One test program, said once:
#   qel_add_test(NAME <target> SRCS <file>... [LIBS <target>...] [PROGRAMS <target>...]
#                [DEFINITIONS <NAME=value>...] [GIT_ISOLATED] [LABELS <label>...] [OWN_MAIN])
#
# Builds <target> from SRCS with the project's warnings, linked to qel_test_support (the test
# support library, which brings the internal headers and GoogleTest), LIBS and GoogleTest's
# main (OWN_MAIN: the program has its own). Each of PROGRAMS is built before it, and the test
# finds it through the compile definition QEL_<TARGET>, the target's name in capitals with "-"
# as "_" and "QEL_" in front unless it starts so: fake_git gives QEL_FAKE_GIT, qel-sync
# QEL_SYNC. GIT_ISOLATED keeps the developer's own and the system's git configuration from the
# tests (every git they start); LABELS are ctest labels. Then the tests are registered with
# qel_add_test_program.
function(qel_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "GIT_ISOLATED;OWN_MAIN" "NAME"
                        "SRCS;LIBS;PROGRAMS;DEFINITIONS;LABELS")
  if(NOT arg_NAME OR NOT arg_SRCS)
    message(FATAL_ERROR "qel_add_test: NAME and SRCS are required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_add_test(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${arg_NAME} ${arg_SRCS})
  target_link_libraries(${arg_NAME} PRIVATE qel_test_support ${arg_LIBS})
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${arg_NAME} PRIVATE GTest::gtest_main)
  endif()
  foreach(program IN LISTS arg_PROGRAMS)
    string(TOUPPER "${program}" macro)
    string(MAKE_C_IDENTIFIER "${macro}" macro)
    if(NOT macro MATCHES "^QEL_")
      set(macro "QEL_${macro}")
    endif()
    target_compile_definitions(${arg_NAME} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${arg_NAME} ${program})
  endforeach()
  if(arg_DEFINITIONS)
    target_compile_definitions(${arg_NAME} PRIVATE ${arg_DEFINITIONS})
  endif()
  qel_set_warnings(${arg_NAME})

  # One property name and one value each: test discovery flattens list values.
  set(properties)
  if(arg_GIT_ISOLATED)
    list(APPEND properties ENVIRONMENT GIT_CONFIG_GLOBAL=/dev/null
                           ENVIRONMENT_MODIFICATION GIT_CONFIG_NOSYSTEM=set:1)
  endif()
  qel_add_test_program(${arg_NAME} PROPERTIES ${properties})

  # The labels, a list, are set apart for the same reason: on the one test of a Windows program,
  # and natively by a script that ctest runs after the discovered tests are listed in
  # <target>_TESTS.
  if(arg_LABELS)
    if(WIN32)
      set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}")
    else()
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_labels.cmake")
      file(WRITE "${script}"
           "foreach(test IN LISTS ${arg_NAME}_TESTS)\n"
           "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${arg_LABELS}\")\n"
           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
  endif()
endfunction()

# A program that tests start (a host, a writer), not a test itself:
#   qel_add_test_helper(NAME <target> SRCS <file>... [LIBS <target>...])
function(qel_add_test_helper)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "SRCS;LIBS")
  add_executable(${arg_NAME} ${arg_SRCS})
  target_link_libraries(${arg_NAME} PRIVATE qel_internal ${arg_LIBS})
  qel_set_warnings(${arg_NAME})
endfunction()
