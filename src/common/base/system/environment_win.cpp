// Windows implementation of environment.h.
//
// The environment is read and written through the Win32 API (GetEnvironmentVariableW,
// SetEnvironmentVariableW), whose block is what CreateProcessW passes on to children. The C
// library keeps a separate copy for getenv/_wgetenv that these functions do not update.
#include "common/base/system/environment_win.h"

#include <windows.h>

#include "common/base/system/environment.h"
#include "common/base/system/last_error.h"
#include "common/base/text/wide_text_win.h"

namespace qel {
namespace {

// The name in UTF-16, or nothing when it cannot name a variable (empty, holding '=' or NUL, or
// not valid UTF-8).
std::optional<std::wstring> wide_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return win::utf8_to_wide(name);
}

}  // namespace

namespace win {

std::optional<std::wstring> get_env_wide(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    // A result of 0 means either "unset" or "empty"; only the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() != ERROR_SUCCESS) {
        return std::nullopt;  // ERROR_ENVVAR_NOT_FOUND
      }
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    // Too small: `length` is the size needed, with the terminating NUL. The value may grow
    // between two calls, so this loops.
    value.assign(length, L'\0');
  }
}

std::expected<void, std::error_code> set_env_wide(const std::wstring& name,
                                                  const std::optional<std::wstring>& value) {
  if (::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr) == 0 &&
      !(!value && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace win

std::optional<std::string> get_env_text(std::string_view name) {
  const auto wname = wide_name(name);
  if (!wname) {
    return std::nullopt;
  }
  const auto value = win::get_env_wide(*wname);
  if (!value) {
    return std::nullopt;
  }
  return win::wide_to_utf8(*value);
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  const auto wname = wide_name(name);
  if (!wname || value.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto wvalue = win::utf8_to_wide(value);
  if (!wvalue) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return win::set_env_wide(*wname, *wvalue);
}

std::expected<void, std::error_code> unset_env(std::string_view name) {
  const auto wname = wide_name(name);
  if (!wname) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return win::set_env_wide(*wname, std::nullopt);
}

std::string path_to_text_lossy(const std::filesystem::path& path) {
  return win::wide_to_utf8_lossy(path.native());
}

std::optional<std::string> path_to_text(const std::filesystem::path& path) {
  return win::wide_to_utf8(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(win::utf8_to_wide_lossy(text));
}

}  // namespace qel
