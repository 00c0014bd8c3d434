// Shared set-up of the Windows tests: where the Windows fake git lives, and a guard that sets
// or removes one environment variable and restores its exact UTF-16 value afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qel::test {

// fake_git_win.exe, which the build puts beside the test program.
[[nodiscard]] std::filesystem::path fake_git_path();

// The same path as UTF-8 text, as SpawnOptions and run_program take it.
[[nodiscard]] std::string fake_git_text();

// Sets the variable `name` to `value` (removes it when `value` is nothing) for as long as the
// guard lives, then puts back the value it had, unpaired surrogates included, or removes it.
// Works on the raw UTF-16 environment, so it can also set values that are not valid Unicode.
// Hold SerialLock("") while a guard lives: the environment is process-wide.
class EnvVarGuard {
 public:
  EnvVarGuard(std::wstring name, const std::optional<std::wstring>& value);
  EnvVarGuard(const EnvVarGuard&) = delete;
  EnvVarGuard& operator=(const EnvVarGuard&) = delete;
  ~EnvVarGuard();

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// The raw value of a variable, or nothing when it is unset.
[[nodiscard]] std::optional<std::wstring> raw_env(const std::wstring& name);

// Sets (or, for nothing, removes) a variable through the Win32 API directly.
void set_raw_env(const std::wstring& name, const std::optional<std::wstring>& value);

}  // namespace qel::test
