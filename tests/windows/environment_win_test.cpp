// The environment and path text on Windows, where both are UTF-16 underneath and "not valid
// Unicode" means an unpaired surrogate.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/system/environment.h"
#include "support/home_guard.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/test_failure.h"
#include "support/windows_test_support.h"

namespace qel::test {
namespace {

// The narrow name goes to the functions under test and the wide one to the raw helpers. Both must
// spell the same variable, or the cross-checks would compare two different ones.
constexpr char kName[] = "QEL_WIN_TEST_VALUE";
constexpr wchar_t kWideName[] = L"QEL_WIN_TEST_VALUE";

TEST(EnvironmentWinTest, ValuesRoundTripAsUtf16) {
  // The environment belongs to the whole process. The lock is declared before the ScopedEnv, so it
  // is destroyed after it and still held while the variable is put back.
  const SerialLock lock("");
  const ScopedEnv restore(kWideName, std::nullopt);
  struct Case {
    const char* value;
    std::wstring wide;
  };
  const Case cases[] = {
      {"plain", L"plain"},
      {"a=b=c", L"a=b=c"},
      {"gr\u00FC\u00DFe", L"gr\u00FC\u00DFe"},
      {"\u65E5\u672C", L"\u65E5\u672C"},
      {"\U0001F600 emoji", L"\xD83D\xDE00 emoji"},  // one surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(set_env(kName, c.value).has_value());
    EXPECT_EQ(raw_env(kWideName), c.wide);
    EXPECT_EQ(get_env_text(kName), c.value);
    // And the other way: a value set through the Win32 API reads back as UTF-8.
    set_raw_env(kWideName, c.wide);
    EXPECT_EQ(get_env_text(kName), c.value);
  }
}

TEST(EnvironmentWinTest, EmptyIsSetAndUnsetIsGone) {
  const SerialLock lock("");
  const ScopedEnv restore(kWideName, std::nullopt);
  // An empty value has to stay distinct from no variable. The C runtime's _putenv_s, for one,
  // removes the variable when given an empty value.
  ASSERT_TRUE(set_env(kName, "").has_value());
  EXPECT_EQ(get_env_text(kName), "");
  EXPECT_EQ(raw_env(kWideName), L"");
  ASSERT_TRUE(unset_env(kName).has_value());
  EXPECT_EQ(get_env_text(kName), std::nullopt);
  EXPECT_EQ(raw_env(kWideName), std::nullopt);
  EXPECT_TRUE(unset_env(kName).has_value()) << "removing a missing variable succeeds";
}

TEST(EnvironmentWinTest, UnpairedSurrogatesAreNotValidUnicode) {
  const SerialLock lock("");
  const ScopedEnv restore(kWideName, std::nullopt);
  // A high surrogate alone, a low one after a letter, a pair in the wrong order, and a high one at
  // the end of the text.
  for (const std::wstring& value : {std::wstring(L"\xD800"), std::wstring(L"a\xDC00"),
                                    std::wstring(L"\xDE00\xD83D"), std::wstring(L"x\xD83D")}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    set_raw_env(kWideName, value);
    EXPECT_EQ(get_env_text(kName), std::nullopt);
  }
}

TEST(EnvironmentWinTest, BadNamesAndValuesAreRefusedWithoutChange) {
  const SerialLock lock("");
  // A known starting value lets the last check show that none of the refused calls touched the
  // variable.
  const ScopedEnv restore(kWideName, L"before");
  EXPECT_EQ(set_env("", "x").error(), std::errc::invalid_argument);
  EXPECT_EQ(set_env("A=B", "x").error(), std::errc::invalid_argument);
  // The explicit length keeps the NUL inside the name. Built from the bare literal, the view would
  // end at "A", which is a valid name.
  EXPECT_EQ(set_env(std::string_view("A\0B", 3), "x").error(), std::errc::invalid_argument);
  EXPECT_EQ(unset_env("A=B").error(), std::errc::invalid_argument);
  EXPECT_FALSE(set_env(kName, std::string_view("a\0b", 3)).has_value());
  EXPECT_FALSE(set_env(kName, "bad \xFF utf-8").has_value());
  EXPECT_EQ(get_env_text("A=B"), std::nullopt);
  EXPECT_EQ(raw_env(kWideName), L"before");
}

TEST(EnvironmentWinTest, HomeGuardRemovesAPreviousValueThatIsNotValidUnicode) {
  const SerialLock lock("");
  const ScopedEnv restore(L"QEL_HOME", L"old\xD800");
  // The guard is destroyed when this body ends, so the check after it sees what the guard left
  // behind.
  run_test_body([] {
    const HomeGuard guard(std::filesystem::path(L"C:\\h\u00F6me"));
    EXPECT_EQ(get_env_text("QEL_HOME"), "C:\\h\u00F6me");
  });
  EXPECT_EQ(raw_env(L"QEL_HOME"), std::nullopt);
}

TEST(EnvironmentWinTest, PathTextIsUtf8AndUnpairedSurrogatesAreCaught) {
  const std::filesystem::path valid(L"C:\\d\u00EFr\\\xD83D\xDE00.txt");
  EXPECT_EQ(path_to_text(valid), "C:\\d\u00EFr\\\U0001F600.txt");
  EXPECT_EQ(path_to_text_lossy(valid), "C:\\d\u00EFr\\\U0001F600.txt");
  EXPECT_EQ(path_from_text("C:\\d\u00EFr\\\U0001F600.txt").native(), valid.native());

  // The literal is split because a hex escape takes in each hex digit that follows; joined up, the
  // "b" would become part of the escape.
  const std::filesystem::path broken(
      L"C:\\a\xD800"
      L"b");
  EXPECT_EQ(path_to_text(broken), std::nullopt);
  EXPECT_EQ(path_to_text_lossy(broken), "C:\\a\uFFFDb");

  // Reading text into a path does not fail on a bad byte: FF turns into U+FFFD, and the letters
  // around it stay.
  EXPECT_EQ(path_from_text("a\xFF"
                           "b")
                .native(),
            L"a\xFFFD"
            L"b");
}

}  // namespace
}  // namespace qel::test
