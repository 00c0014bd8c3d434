// Shared set-up of the Windows tests: where the Windows fake git lives, and the raw UTF-16
// environment (ScopedEnv of support/scoped_env.h puts changed variables back).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qel::test {

// fake_git_win.exe, where the build put it, as an absolute Windows path.
[[nodiscard]] std::filesystem::path fake_git_path();

// The same path as UTF-8 text, as SpawnOptions and run_program take it.
[[nodiscard]] std::string fake_git_text();

// The raw value of a variable, or nothing when it is unset.
[[nodiscard]] std::optional<std::wstring> raw_env(const std::wstring& name);

// Sets (or, for nothing, removes) a variable through the Win32 API directly; a refusal is a
// non-fatal test failure. Change a variable this way only where a ScopedEnv puts it back.
void set_raw_env(const std::wstring& name, const std::optional<std::wstring>& value);

}  // namespace qel::test
