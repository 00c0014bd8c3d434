// Windows only: last_error() from GetLastError().
#include <windows.h>

#include "common/base/system/last_error.h"

namespace qel {

std::error_code last_error() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace qel
