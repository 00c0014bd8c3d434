// Windows: the environment as the Win32 API holds it, in UTF-16. environment.h gives the same
// variables as UTF-8 text; these also reach values that are not valid Unicode.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace qel::win {

// The raw value of the variable `name`, unpaired surrogates and all, or nothing when it is
// unset. An empty value is an empty string.
[[nodiscard]] std::optional<std::wstring> get_env_wide(const std::wstring& name);

// Sets `name` to `value`, or removes it when there is no value (removing a missing variable
// succeeds). Fails with the system's error when the environment refuses.
[[nodiscard]] std::expected<void, std::error_code> set_env_wide(
    const std::wstring& name, const std::optional<std::wstring>& value);

}  // namespace qel::win
