#include "support/test_failure.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "common/base/text/utf8.h"

namespace qel::test {
namespace {

// Private so that nothing but run_test_body() can catch it by type. Its text only shows when it
// escapes to GoogleTest, i.e. when a caller forgot run_test_body().
class TestEnded final : public std::exception {
 public:
  explicit TestEnded(std::string_view message)
      : what_("test ended by a fixture: " + std::string(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

}  // namespace

void fail_test(std::string_view message, std::source_location where) {
  const std::string text(message);
  // The same reporting path as ASSERT_*/FAIL(), but without their fixed "Failed" prefix.
  GTEST_MESSAGE_AT_(where.file_name(), static_cast<int>(where.line()), text.c_str(),
                    ::testing::TestPartResult::kFatalFailure);
  throw TestEnded(text);
}

void skip_test(std::string_view reason, std::source_location where) {
  const std::string text(reason);
  // What GTEST_SKIP() records, from any call depth.
  GTEST_MESSAGE_AT_(where.file_name(), static_cast<int>(where.line()), text.c_str(),
                    ::testing::TestPartResult::kSkip);
  throw TestEnded(text);
}

void run_test_body(const std::function<void()>& body) {
  try {
    body();
  } catch (const TestEnded&) {  // NOLINT(bugprone-empty-catch)
    // The failure is already recorded; ending the body was the point.
  }
}

std::string error_text(const std::error_code& error) {
  return std::string(error.category().name()) + ":" + std::to_string(error.value()) + " " +
         quote_escaped(decode_utf8_lossy(error.message()));
}

}  // namespace qel::test
