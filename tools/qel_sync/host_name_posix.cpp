// POSIX only: the host name from gethostname.
#include <unistd.h>

#include <array>

#include "common/base/text/utf8.h"
#include "host_name.h"

namespace qel::cli {

std::string host_name() {
  std::array<char, 256> buffer{};
  // The last byte stays NUL, so a name that was cut off still ends.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return {};
  }
  return decode_utf8_lossy(buffer.data());
}

}  // namespace qel::cli
