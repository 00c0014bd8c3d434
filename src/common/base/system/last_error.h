// The calling thread's last system error as a std::error_code: errno on POSIX (system
// category), GetLastError() on Windows (system category, whose messages are Windows' own).
#pragma once

#include <system_error>

namespace qel {

// Reads errno or GetLastError() now: call it right after the failed system call.
[[nodiscard]] std::error_code last_error() noexcept;

}  // namespace qel
