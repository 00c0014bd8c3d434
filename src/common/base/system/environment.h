// Access to the process environment and to the text of paths, behind one interface for every
// platform. The environment is process-wide and the C library's access to it is not
// thread-safe: callers that change it must keep other threads from reading it meanwhile.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// Returns the value of the variable `name` as UTF-8 text, or nothing when it is unset or its
// value is not valid Unicode (invalid UTF-8 on POSIX, an unpaired surrogate on Windows).
// An empty value is returned as an empty text.
[[nodiscard]] std::optional<std::string> get_env_text(std::string_view name);

// Sets `name` to `value` (UTF-8 text; on POSIX any bytes but NUL). Fails with the system's
// error when the name is invalid (empty, holding '=' or NUL) or the environment refuses.
[[nodiscard]] std::expected<void, std::error_code> set_env(std::string_view name,
                                                           std::string_view value);

// Removes `name` from the environment; removing a missing variable succeeds.
[[nodiscard]] std::expected<void, std::error_code> unset_env(std::string_view name);

// Returns the text of `path` as UTF-8, replacing what is not valid Unicode by U+FFFD
// (invalid byte sequences on POSIX, unpaired surrogates on Windows).
[[nodiscard]] std::string path_to_text_lossy(const std::filesystem::path& path);

// Returns the text of `path` as UTF-8, or nothing when it is not valid Unicode.
[[nodiscard]] std::optional<std::string> path_to_text(const std::filesystem::path& path);

// Returns the path whose text is `text` (UTF-8).
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

}  // namespace qel
