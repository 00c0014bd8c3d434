// Whether a Windows test program runs under wine, for the few cases where wine's Windows is not
// Windows (each caller says which).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace qel::test {

// True under wine (its ntdll exports wine_get_version); false on Windows and elsewhere.
inline bool running_under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace qel::test
