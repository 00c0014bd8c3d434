// Windows implementation of environment.h, and the UTF-8/UTF-16 conversions of wide_text_win.h.
//
// The environment is read and written through the Win32 API (GetEnvironmentVariableW,
// SetEnvironmentVariableW), whose block is what CreateProcessW passes on to children. The C
// library keeps a separate copy for getenv/_wgetenv that these functions do not update.
#include "common/base/system/environment_win.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/base/system/environment.h"
#include "common/base/system/last_error.h"
#include "common/base/text/utf8.h"
#include "common/base/text/wide_text_win.h"

namespace qel {
namespace win {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  const auto byte = [&out](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  const auto c = static_cast<std::uint32_t>(cp);
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

// Decodes well-formed UTF-8 (the caller has checked it) into UTF-16.
std::wstring wide_from_valid_utf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
    const auto cont = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])) & 0x3F;
    };
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      cp = b0;
      i += 1;
    } else if (b0 < 0xE0) {
      cp = ((b0 & 0x1F) << 6) | cont(1);
      i += 2;
    } else if (b0 < 0xF0) {
      cp = ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
      i += 3;
    } else {
      cp = ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
      i += 4;
    }
    if (cp < 0x10000) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

// UTF-16 to UTF-8; an unpaired surrogate gives U+FFFD when `lossy`, else nothing.
std::optional<std::string> utf8_from_wide(std::wstring_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < text.size()) {
      const auto next = static_cast<std::uint32_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out,
                    static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (high || low) {
      if (!lossy) {
        return std::nullopt;
      }
      append_utf8(out, kReplacementCharacter);
      continue;
    }
    append_utf8(out, static_cast<char32_t>(unit));
  }
  return out;
}

}  // namespace

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::nullopt;
  }
  return wide_from_valid_utf8(text);
}

std::wstring utf8_to_wide_lossy(std::string_view text) {
  if (is_valid_utf8(text)) {
    return wide_from_valid_utf8(text);
  }
  return wide_from_valid_utf8(decode_utf8_lossy(text));
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  return utf8_from_wide(text, false);
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  return *utf8_from_wide(text, true);
}

}  // namespace win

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
