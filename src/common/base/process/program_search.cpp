// The search-path rules (program_search.h); platform-neutral, compiled everywhere.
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
  // Checked after the slash case, so a path given with a slash is exempt. The limit applies to the
  // name alone, not to the joined candidate.
  if (program.size() > name_max) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::vector<std::string> candidates;
  // n colons separate n + 1 entries, so an empty `path` still yields one candidate, the bare name.
  candidates.reserve(static_cast<std::size_t>(std::ranges::count(path, ':')) + 1);
  std::size_t start = 0;
  for (;;) {
    // The last entry has no ':' after it; clamping npos to the size gives its end and stops the
    // loop below. For "git", "/bin::/opt" yields "/bin/git", "git", "/opt/git".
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

std::expected<std::wstring, ProgramSearchFailure> windows_find_program(
    std::wstring name, std::wstring_view path,
    const std::function<bool(const std::wstring&)>& is_file) {
  if (name.empty() || name.find(L'\0') != std::wstring::npos) {
    return std::unexpected(ProgramSearchFailure::kInvalidName);
  }
  const std::size_t last_separator = name.find_last_of(L"\\/:");
  // The dot search starts here so that a dot in a directory does not count: "tools.d\git" still
  // becomes "tools.d\git.exe".
  const std::size_t base_start = last_separator == std::wstring::npos ? 0 : last_separator + 1;
  if (name.find(L'.', base_start) == std::wstring::npos) {
    name += L".exe";
  }
  if (last_separator != std::wstring::npos) {
    if (is_file(name)) {
      return name;
    }
    return std::unexpected(ProgramSearchFailure::kNotFound);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    std::wstring directory(path.substr(start, end - start));
    // Advanced before the `continue` below, or an empty entry would repeat forever. After the last
    // entry it exceeds the size, which ends the loop.
    start = end + 1;
    // Quotes go before the empty test, so an entry of just "" is skipped too; back() below needs a
    // non-empty string.
    std::erase(directory, L'"');
    if (directory.empty()) {
      continue;
    }
    if (directory.back() != L'\\' && directory.back() != L'/') {
      directory += L'\\';
    }
    directory += name;
    if (is_file(directory)) {
      return directory;
    }
  }
  return std::unexpected(ProgramSearchFailure::kNotFound);
}

}  // namespace qel::process
