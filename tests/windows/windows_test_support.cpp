/*
 * Locates the fake git beside the running test program and passes environment reads and writes to
 * the wide-character helpers, turning a refused write into a test failure.
 */
#include "windows/windows_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "common/base/system/environment.h"
#include "common/base/system/environment_win.h"

namespace qel::test {

std::filesystem::path fake_git_path() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A path that does not fit comes back cut off with the buffer size as its length, so only a
    // smaller length is complete; otherwise the buffer doubles and the call repeats.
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
  return win::get_env_wide(name);
}

void set_raw_env(const std::wstring& name, const std::optional<std::wstring>& value) {
  if (const auto changed = win::set_env_wide(name, value); !changed) {
    ADD_FAILURE() << "SetEnvironmentVariableW failed: " << changed.error().message();
  }
}

}  // namespace qel::test
