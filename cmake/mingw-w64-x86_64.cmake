# Cross build for Windows x86-64 with the mingw-w64 compiler (POSIX thread model, so that
# std::thread, std::mutex and std::condition_variable exist); programs run under wine.
#
# Libraries for the target are looked up only in the compiler's own sysroot and in the prefix
# QEL_MINGW_DEPS (default build/windows-deps), which scripts/test-windows fills with GoogleTest
# built for the target and a copy of the header-only JSON library. /usr/include and the host's
# CMake packages are never searched: they hold Linux headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT QEL_MINGW_DEPS)
  if(DEFINED ENV{QEL_MINGW_DEPS})
    set(QEL_MINGW_DEPS "$ENV{QEL_MINGW_DEPS}")
  else()
    get_filename_component(QEL_MINGW_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps"
                           ABSOLUTE)
  endif()
endif()
# try_compile projects see the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEL_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${QEL_MINGW_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: without it the programs need the compiler's DLLs beside them, and with wine's
# messages off a missing DLL shows only as exit status 53.
# In C++23 mode g++ 12 emits std::type_info::operator== inline while the static libstdc++ also
# defines it (GCC bug 110572); the two are the same function, so the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# ctest and test discovery run the programs through wine. The caller provides WINEPREFIX,
# WINEDEBUG=-all and LANG=C.UTF-8 (the windows test preset sets them).
find_program(QEL_WINE wine)
if(QEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEL_WINE}")
endif()
