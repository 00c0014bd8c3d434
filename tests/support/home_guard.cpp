/*
 * Swaps one environment variable for the length of a scope: the constructor saves the old value
 * before it writes the new one, and the destructor puts it back. Failures in both are reported at
 * the place that created the guard.
 */
#include "support/home_guard.h"

#include <gtest/gtest.h>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "support/test_failure.h"

namespace qel::test {

HomeGuard::HomeGuard(const std::filesystem::path& home, std::source_location where)
    : previous_(get_env_text(kHomeVariable)), where_(where) {
  // Converted before the variable is touched, because the destructor does not run for a guard
  // whose constructor was left early.
  const auto text = path_to_text(home);
  if (!text) {
    fail_test("cannot set " + std::string(kHomeVariable) +
                  ": the path is not valid Unicode: " + quote_escaped(path_to_text_lossy(home)),
              where);
  }
  if (auto set = set_env(kHomeVariable, *text); !set) {
    fail_test("cannot set " + std::string(kHomeVariable) + ": " + error_text(set.error()), where);
  }
}

HomeGuard::~HomeGuard() {
  // A remembered empty text is still a value and is set again; the variable is removed when
  // nothing was remembered.
  const auto restored = previous_ ? set_env(kHomeVariable, *previous_) : unset_env(kHomeVariable);
  if (!restored) {
    // A destructor must not throw; the failure is recorded and the scope ends anyway.
    const std::string message = "cannot " + std::string(previous_ ? "restore " : "remove ") +
                                std::string(kHomeVariable) + ": " + error_text(restored.error());
    GTEST_MESSAGE_AT_(where_.file_name(), static_cast<int>(where_.line()), message.c_str(),
                      ::testing::TestPartResult::kFatalFailure);
  }
}

}  // namespace qel::test
