#include "windows/windows_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "common/base/system/environment.h"

namespace qel::test {

std::filesystem::path fake_git_path() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path() / L"fake_git_win.exe";
}

std::string fake_git_text() {
  return path_to_text_lossy(fake_git_path());
}

std::optional<std::wstring> raw_env(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.assign(length, L'\0');
  }
}

void set_raw_env(const std::wstring& name, const std::optional<std::wstring>& value) {
  const BOOL ok = ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  // Removing a missing variable fails with ERROR_ENVVAR_NOT_FOUND, which is what we wanted.
  if (ok == 0 && !(value == std::nullopt && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)) {
    ADD_FAILURE() << "SetEnvironmentVariableW failed with error " << ::GetLastError();
  }
}

EnvVarGuard::EnvVarGuard(std::wstring name, const std::optional<std::wstring>& value)
    : name_(std::move(name)), previous_(raw_env(name_)) {
  set_raw_env(name_, value);
}

EnvVarGuard::~EnvVarGuard() {
  set_raw_env(name_, previous_);
}

}  // namespace qel::test
