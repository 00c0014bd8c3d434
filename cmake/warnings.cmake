# Warning flags for every target of the project: qel_set_warnings(target). Errors when
# QEL_WARNINGS_AS_ERRORS is on (the top CMakeLists.txt decides it from QEL_WERROR and CI).
function(qel_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QEL_WARNINGS_AS_ERRORS}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                             -Wshadow $<$<BOOL:${QEL_WARNINGS_AS_ERRORS}>:-Werror>)
    # g++ 12's libstdc++ trips -Wrestrict on `"text" + std::string` once optimised (GCC bug
    # 105329, fixed in g++ 13): a false positive that would fail every release build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
      # ...and -Wmaybe-uninitialized on moves of a std::variant with two alternatives that own a
      # string, inlined at -O2 (GCC bug 80635): the same kind of false positive. -Wuninitialized
      # stays on.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()
