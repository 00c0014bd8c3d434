// The platform-neutral search-path rules (program_search.h).
#include "common/base/process/program_search.h"

#include <algorithm>

namespace qel::process {

std::expected<std::vector<std::string>, std::error_code> posix_exec_candidates(
    std::string_view program, std::string_view path, std::size_t name_max) {
  if (program.empty()) {
    return std::vector<std::string>{};
  }
  if (program.find('/') != std::string_view::npos) {
    return std::vector<std::string>{std::string(program)};
  }
  if (program.size() > name_max) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::vector<std::string> candidates;
  candidates.reserve(static_cast<std::size_t>(std::ranges::count(path, ':')) + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view directory = path.substr(start, end - start);
    std::string candidate(directory);
    if (!directory.empty()) {
      candidate += '/';
    }
    candidate += program;
    candidates.push_back(std::move(candidate));
    if (end == path.size()) {
      return candidates;
    }
    start = end + 1;
  }
}

}  // namespace qel::process
