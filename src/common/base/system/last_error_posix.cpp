// POSIX only: last_error() from errno.
#include <cerrno>

#include "common/base/system/last_error.h"

namespace qel {

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

}  // namespace qel
