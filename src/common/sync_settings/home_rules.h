// Where the tool's home directory lies, as pure functions of an environment lookup, so every
// platform's rule can be tested anywhere without touching the process environment.
// home_dir() in settings_file.h applies them to the real environment.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// Looks a variable up: its value as UTF-8 text, or nothing when it is unset or not valid
// Unicode (the contract of get_env_text in common/base/system/environment.h).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The path QEL_HOME names when it holds a non-empty text, used unchanged (a relative path
// stays relative); otherwise nothing.
[[nodiscard]] std::optional<std::filesystem::path> home_override(const EnvLookup& env);

// The Windows rule: LOCALAPPDATA\qel when LOCALAPPDATA is non-empty; else, when USERPROFILE
// is set (even to the empty text), USERPROFILE\AppData\Local\qel. Otherwise the error is the
// whole fatal message, "LOCALAPPDATA or USERPROFILE must be set on Windows: <cause>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> windows_default_home(
    const EnvLookup& env);

// The rule elsewhere, after the XDG base directory convention: $XDG_DATA_HOME/qel when
// XDG_DATA_HOME is a non-empty absolute path (the convention ignores relative ones); else
// $HOME/.local/share/qel when HOME is non-empty. Otherwise the error is the whole fatal
// message, "XDG_DATA_HOME or HOME must be set: <cause>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_default_home(
    const EnvLookup& env);

// The rule in force on this platform: windows_default_home on Windows, else
// xdg_default_home.
[[nodiscard]] std::expected<std::filesystem::path, std::string> platform_default_home(
    const EnvLookup& env);

}  // namespace qel
