/*
 * Checks two rules for environment entries by table: which strings count as an assignment to a
 * named variable, and how a list of additions is laid over an inherited list. Each rule has a case
 * struct, a parameterized fixture and one test body, so a new case is just a new row. The merge
 * gets its comparison of names from the caller, which lets the rows for POSIX and for Windows run
 * on either system.
 */
#include "common/base/process/child_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "support/named_cases.h"

namespace qel::process {
namespace {

using test::PrintTo;

struct EntryCase {
  std::string name;
  std::string entry;
  bool valid;
};

class EnvironmentEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EnvironmentEntryTest, TakesOnlyANamedAssignmentWithoutNul) {
  EXPECT_EQ(is_environment_entry(GetParam().entry), GetParam().valid);
}

// The rows with a NUL give the length explicitly, because a std::string made from the literal
// alone ends at the first NUL: "A=b\0c" would become "A=b", which is valid, and the row would
// fail.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentEntryTest,
    ::testing::Values(EntryCase{"Plain", "GIT_AUTHOR_NAME=qel test", true},
                      EntryCase{"EmptyValue", "GIT_EDITOR=", true},
                      EntryCase{"EqualsInTheValue", "A==b=c", true},
                      EntryCase{"OneCharacterName", "A=1", true},
                      EntryCase{"NoEquals", "GIT_AUTHOR_NAME", false},
                      EntryCase{"Empty", "", false}, EntryCase{"NoName", "=value", false},
                      EntryCase{"NulInTheValue", std::string("A=b\0c", 5), false},
                      EntryCase{"NulInTheName", std::string("A\0B=c", 5), false},
                      EntryCase{"NulAtTheEnd", std::string("A=b\0", 4), false}),
    test::CaseName{});

struct MergeCase {
  std::string name;
  std::vector<std::string> inherited;
  std::vector<std::string> added;
  bool ignore_case;  // as on Windows
  // Compared element by element, so order counts: surviving inherited entries first, in their old
  // order, then the additions that count.
  std::vector<std::string> expected;
};

class MergedEnvironmentTest : public ::testing::TestWithParam<MergeCase> {};

bool same_ascii_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) {
    return a == b;
  }
  // std::ranges::equal also fails on different lengths, so "A" does not match "AB".
  return std::ranges::equal(a, b, [](char x, char y) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
    // can be; hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

TEST_P(MergedEnvironmentTest, AddsOrReplacesByName) {
  const MergeCase& c = GetParam();
  const auto merged = merged_environment<std::string>(c.inherited, c.added,
                                                      [&c](std::string_view a, std::string_view b) {
                                                        return same_ascii_name(a, b, c.ignore_case);
                                                      });
  EXPECT_EQ(merged, c.expected);
}

// A replaced entry loses its place: "B=new" ends up behind "C=3". Among additions the last one of
// a name stays where it stood: of A=2, B=1, A=3 the result is B=1, A=3.
INSTANTIATE_TEST_SUITE_P(
    Table, MergedEnvironmentTest,
    ::testing::Values(
        MergeCase{"NothingAddedKeepsAll", {"A=1", "B=2"}, {}, false, {"A=1", "B=2"}},
        MergeCase{"NewNameGoesLast", {"A=1", "B=2"}, {"C=3"}, false, {"A=1", "B=2", "C=3"}},
        MergeCase{
            "SameNameReplaces", {"A=1", "B=2", "C=3"}, {"B=new"}, false, {"A=1", "C=3", "B=new"}},
        // A name is all before the first '=': "AB=1" is not "A", and "A=B=1" is "A".
        MergeCase{"PrefixOfANameIsAnotherName", {"AB=1", "A=B=1"}, {"A=x"}, false, {"AB=1", "A=x"}},
        MergeCase{"EmptyValueReplacesToo", {"A=1"}, {"A="}, false, {"A="}},
        MergeCase{
            "LaterAdditionOfANameCounts", {"A=1"}, {"A=2", "B=1", "A=3"}, false, {"B=1", "A=3"}},
        MergeCase{"CaseMattersOnPosix", {"Path=x"}, {"PATH=y"}, false, {"Path=x", "PATH=y"}},
        MergeCase{"CaseIgnoredOnWindows",
                  {"Path=x", "TEMP=t"},
                  {"PATH=y", "temp=u"},
                  true,
                  {"PATH=y", "temp=u"}},
        // Windows keeps each drive's directory as "=C:=..."; such entries are names of their own.
        MergeCase{"DriveDirectoriesStay",
                  {"=C:=C:\\dir", "=D:=D:\\", "A=1"},
                  {"C=2"},
                  true,
                  {"=C:=C:\\dir", "=D:=D:\\", "A=1", "C=2"}},
        // An inherited entry without '=' (possible on POSIX) is named by all of it.
        MergeCase{
            "InheritedEntryWithoutEquals", {"ODD", "A=1"}, {"ODD=now"}, false, {"A=1", "ODD=now"}}),
    test::CaseName{});

}  // namespace
}  // namespace qel::process
