// Branch texts and what branch_name_problem() says of them: the table of the pure rules
// (working_copy/commands_test.cpp) and of their comparison with real git's check
// (push_pull_git_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// One row of the table, used both as the test parameter and as the expectation.
struct BranchNameCase {
  const char* name;     // the test's name
  // A std::string, because a branch text may hold a NUL byte. The "Nul" row uses the s suffix to
  // keep all 21 bytes; converted from a plain literal it would end after "main" and become a valid
  // name.
  std::string branch;   // the text given
  const char* problem;  // the reason, or nullptr for a name git takes
};

inline const std::vector<BranchNameCase>& branch_name_cases() {
  using namespace std::string_literals;
  // Texts that break several rules also pin which reason wins: "." both begins and ends with a
  // dot, and the leading dot is reported. Near misses mark the limits of a rule: "a.lock" is
  // refused but "a.locked" is not, and "a." is refused but "a./b" is not, since the trailing dot
  // counts only at the end of the whole name. Reasons show the offending text escaped, so a single
  // backslash appears doubled between the quotes.
  static const std::vector<BranchNameCase> cases = {
      {"Plain", "main", nullptr},
      {"Slashes", "feature/x/y", nullptr},
      {"PlusFirst", "+wip", nullptr},
      {"LikeATag", "v2.55.0", nullptr},
      {"HyphenLater", "fix-1", nullptr},
      {"At", "@", nullptr},
      {"AtInside", "a@b", nullptr},
      {"Braces", "a{b}", nullptr},
      {"LockWithoutDot", "lock", nullptr},
      {"LockInside", "a.locked", nullptr},
      {"DotInside", "a.b/c.d", nullptr},
      {"NonAscii", "caf\u00e9", nullptr},
      {"Latin1Byte", "caf\xe9", nullptr},
      {"Empty", "", "is empty"},
      {"Option", "--receive-pack=x", "begins with \"-\""},
      {"Dash", "-", "begins with \"-\""},
      {"Head", "HEAD", "is \"HEAD\""},
      {"Nul", "main\0--receive-pack=x"s, "contains a NUL byte"},
      {"Tab", "a\tb", "contains a control character"},
      {"LineFeed", "a\n", "contains a control character"},
      {"Delete", "a\x7f", "contains a control character"},
      {"Space", "a b", "contains \" \""},
      {"Colon", "a:refs/heads/b", "contains \":\""},
      {"Tilde", "a~1", "contains \"~\""},
      {"Caret", "a^", "contains \"^\""},
      {"Question", "a?", "contains \"?\""},
      {"Star", "a*", "contains \"*\""},
      {"Bracket", "a[0]", "contains \"[\""},
      {"Backslash", "a\\b", "contains \"\\\\\""},
      {"TwoDots", "a..b", "contains \"..\""},
      {"AtBrace", "a@{1}", "contains \"@{\""},
      {"DoubleSlash", "a//b", "contains \"//\""},
      {"LeadingSlash", "/a", "begins with \"/\""},
      {"TrailingSlash", "a/", "ends with \"/\""},
      {"LeadingDot", ".a", "has a part that begins with \".\""},
      {"PartWithLeadingDot", "a/.b", "has a part that begins with \".\""},
      {"Dot", ".", "has a part that begins with \".\""},
      {"LockSuffix", "a.lock", "has a part that ends with \".lock\""},
      {"LockSuffixInside", "a.lock/b", "has a part that ends with \".lock\""},
      {"TrailingDot", "a.", "ends with \".\""},
      {"PartWithTrailingDot", "a./b", nullptr},
  };
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BranchNameCase. PrintToString() quotes and escapes the branch, which keeps control characters
// readable in the output.
inline void PrintTo(const BranchNameCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.branch);
}

}  // namespace qel::test
