// Windows only: the host name from GetComputerNameExW.
#include <windows.h>

#include <string>

#include "common/base/text/wide_text_win.h"
#include "host_name.h"

namespace qel::cli {

std::string host_name() {
  DWORD size = 0;
  // The first call only says how many UTF-16 units the name needs, its terminator included.
  static_cast<void>(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
  if (size == 0) {
    return {};
  }
  std::wstring name(size, L'\0');
  if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0) {
    return {};
  }
  name.resize(size);
  return win::wide_to_utf8_lossy(name);
}

}  // namespace qel::cli
