// POSIX implementation of environment.h; the Windows one lives in environment_win.cpp.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"

namespace qel {
namespace {

// Shared by the three environment functions. The NUL check matters because the C calls stop at the
// first NUL: a name made of A, NUL and B would otherwise reach the variable A.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env_text(std::string_view name) {
  if (!valid_name(name)) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  // The pointer from getenv leads into the environment itself, which a later setenv may change, so
  // the text is returned as a copy.
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // The final 1 replaces an existing value; with 0, setenv would keep the old one and still report
  // success.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {  // NOLINT
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<void, std::error_code> unset_env(std::string_view name) {
  if (!valid_name(name)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (::unsetenv(std::string(name).c_str()) != 0) {  // NOLINT(concurrency-mt-unsafe)
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::string path_to_text_lossy(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

std::optional<std::string> path_to_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) {
    return std::nullopt;
  }
  return path.native();
}

// The bytes go into the path unchecked, so invalid UTF-8 is kept here, not replaced by U+FFFD as
// on Windows.
std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text);
}

}  // namespace qel
