#include "support/windows_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "common/base/system/environment.h"
#include "common/base/system/environment_win.h"

namespace qel::test {

std::filesystem::path fake_git_path() {
  // The build's path of it, a Unix path that wine reads on the drive of the Unix root.
  return std::filesystem::absolute(std::filesystem::path(QEL_FAKE_GIT_WIN));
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
