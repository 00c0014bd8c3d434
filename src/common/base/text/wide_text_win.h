// Conversions between UTF-8, the library's text form, and UTF-16, the form of the Windows API
// (environment, paths, command lines). Windows only; defined in wide_text_win.cpp. Pure
// functions; allocation is the only thing that can fail (std::bad_alloc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::win {

// `text` as UTF-16, or nothing when it is not well-formed UTF-8.
[[nodiscard]] std::optional<std::wstring> utf8_to_wide(std::string_view text);

// `text` as UTF-16, with each ill-formed UTF-8 sequence replaced by U+FFFD first.
[[nodiscard]] std::wstring utf8_to_wide_lossy(std::string_view text);

// `text` as UTF-8, or nothing when it holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> wide_to_utf8(std::wstring_view text);

// `text` as UTF-8, with each unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string wide_to_utf8_lossy(std::wstring_view text);

}  // namespace qel::win
