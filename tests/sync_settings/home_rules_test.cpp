/*
 * Checks how a home directory is derived from environment variables, using made-up environments
 * held in maps, so that no test has to change the variables of the process. Two tables of cases
 * drive the Windows rule and the XDG rule through the same case type, each case giving either the
 * expected path or an error. Neither table sits behind a platform check, so both rules are tested
 * wherever the program is built. The last tests cover the override variable and the choice of rule
 * for the current platform.
 */
#include "common/sync_settings/home_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/base/system/environment.h"
#include "support/named_cases.h"
#include "support/settings_test_support.h"

namespace qel {
namespace {

using test::PrintTo;

using Env = std::map<std::string, std::string, std::less<>>;

// The returned function holds its own copy of the map, so it stays valid after the argument is
// gone. A missing name gives nullopt while a name set to "" gives an empty string; the rules treat
// the two differently in places, so this difference must survive.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

// A path that is absolute on the platform running the test.
std::string absolute_text(std::string_view tail) {
#ifdef _WIN32
  return "C:\\" + std::string(tail);
#else
  return "/" + std::string(tail);
#endif
}

// The map is the whole environment of the case: a variable it does not list counts as unset.
struct RuleCase {
  const char* name;
  Env env;
  std::optional<std::filesystem::path> home;  // nothing: a fatal error
};

class WindowsRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(WindowsRuleTest, FindsTheHome) {
  const RuleCase& c = GetParam();
  const auto home = windows_default_home(lookup(c.env));
  // Only the start of the message is compared, so the wording after the colon may change freely.
  // The return below keeps the empty expected path from being dereferenced.
  if (!c.home) {
    ASSERT_FALSE(home) << home->string();
    EXPECT_TRUE(home.error().starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: "))
        << home.error();
    return;
  }
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, *c.home);
}

// An empty LOCALAPPDATA falls through to USERPROFILE, but an empty USERPROFILE still counts as
// set: it adds nothing in front, which leaves the relative path AppData/Local/qel. Expected paths
// are joined with the path operator, so they match whichever separator the test platform uses.
const RuleCase kWindowsCases[] = {
    {"LocalAppData",
     {{"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}},
     path_from_text("C:\\Users\\me\\AppData\\Local") / "qel"},
    {"LocalAppDataBeforeUserProfile",
     {{"LOCALAPPDATA", "D:\\data"}, {"USERPROFILE", "C:\\Users\\me"}},
     path_from_text("D:\\data") / "qel"},
    {"EmptyLocalAppDataFallsBack",
     {{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\me"}},
     path_from_text("C:\\Users\\me") / "AppData" / "Local" / "qel"},
    {"UserProfileOnly",
     {{"USERPROFILE", "C:\\Users\\\xC3\xA9"}},
     path_from_text("C:\\Users\\\xC3\xA9") / "AppData" / "Local" / "qel"},
    {"EmptyUserProfileGivesRelativePath",
     {{"USERPROFILE", ""}},
     std::filesystem::path("AppData") / "Local" / "qel"},
    {"QelHomeIsNotPartOfTheDefault",
     {{"QEL_HOME", "C:\\q"}, {"USERPROFILE", "C:\\u"}},
     path_from_text("C:\\u") / "AppData" / "Local" / "qel"},
    {"NeitherSet", {}, std::nullopt},
    {"EmptyLocalAppDataAndNoUserProfile", {{"LOCALAPPDATA", ""}}, std::nullopt},
    {"OnlyUnrelatedVariables", {{"HOME", "/home/me"}, {"XDG_DATA_HOME", "/x"}}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rules, WindowsRuleTest, ::testing::ValuesIn(kWindowsCases),
                         test::CaseName());

class XdgRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(XdgRuleTest, FindsTheHome) {
  const RuleCase& c = GetParam();
  const auto home = xdg_default_home(lookup(c.env));
  if (!c.home) {
    ASSERT_FALSE(home) << home->string();
    EXPECT_TRUE(home.error().starts_with("XDG_DATA_HOME or HOME must be set: ")) << home.error();
    return;
  }
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, *c.home);
}

// XDG_DATA_HOME counts only when it is absolute: "data" is passed over and HOME decides, giving
// .local/share/qel below it. With no usable HOME either, the result is an error.
const RuleCase kXdgCases[] = {
    {"DataHome",
     {{"XDG_DATA_HOME", absolute_text("data")}, {"HOME", absolute_text("me")}},
     path_from_text(absolute_text("data")) / "qel"},
    {"HomeWhenDataHomeUnset",
     {{"HOME", absolute_text("me")}},
     path_from_text(absolute_text("me")) / ".local" / "share" / "qel"},
    {"EmptyDataHomeCountsAsUnset",
     {{"XDG_DATA_HOME", ""}, {"HOME", absolute_text("me")}},
     path_from_text(absolute_text("me")) / ".local" / "share" / "qel"},
    {"RelativeDataHomeIgnored",
     {{"XDG_DATA_HOME", "data"}, {"HOME", absolute_text("me")}},
     path_from_text(absolute_text("me")) / ".local" / "share" / "qel"},
    {"NeitherSet", {}, std::nullopt},
    {"EmptyHome", {{"HOME", ""}}, std::nullopt},
    {"RelativeDataHomeAndNoHome", {{"XDG_DATA_HOME", "data"}}, std::nullopt},
    {"OnlyWindowsVariables", {{"LOCALAPPDATA", "C:\\l"}, {"USERPROFILE", "C:\\u"}}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rules, XdgRuleTest, ::testing::ValuesIn(kXdgCases), test::CaseName());

TEST(HomeOverrideTest, NonEmptyQelHomeIsUsedUnchanged) {
  EXPECT_EQ(home_override(lookup({{"QEL_HOME", "rel/dir"}})), std::filesystem::path("rel/dir"));
  EXPECT_EQ(home_override(lookup({{"QEL_HOME", absolute_text("q")}})),
            path_from_text(absolute_text("q")));
  // An empty override counts as none, and HOME is not consulted here: falling back is left to the
  // default rules.
  EXPECT_EQ(home_override(lookup({{"QEL_HOME", ""}, {"HOME", "/h"}})), std::nullopt);
  EXPECT_EQ(home_override(lookup({{"HOME", "/h"}})), std::nullopt);
}

TEST(PlatformRuleTest, IsTheRuleOfThisPlatform) {
  // Both variables are set so that each rule succeeds with a different path, one ending in l/qel
  // and the other in h/.local/share/qel. Picking the wrong rule therefore cannot pass unnoticed.
  const Env env = {{"LOCALAPPDATA", absolute_text("l")}, {"HOME", absolute_text("h")}};
#ifdef _WIN32
  EXPECT_EQ(platform_default_home(lookup(env)), windows_default_home(lookup(env)));
#else
  EXPECT_EQ(platform_default_home(lookup(env)), xdg_default_home(lookup(env)));
#endif
}

}  // namespace
}  // namespace qel
