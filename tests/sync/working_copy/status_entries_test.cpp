// The one reader of `git status --porcelain -z`: each entry's columns, path and a rename's or
// copy's original path, whichever column says so; and what committing the local changes reads
// from the listing.
#include "common/sync/working_copy/status_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/named_cases.h"

namespace qel {
namespace {

using namespace std::string_literals;

struct EntriesCase {
  const char* name;
  std::string listing;
  std::vector<StatusEntry> entries;
};
using test::PrintTo;

class StatusEntriesTest : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(StatusEntriesTest, ReadsEachEntry) {
  const EntriesCase& c = GetParam();
  EXPECT_EQ(read_status_entries(c.listing), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusEntriesTest,
    ::testing::Values(
        EntriesCase{"Empty", "", {}},
        EntriesCase{"Modified", " M notes.md\0"s, {{' ', 'M', "notes.md", ""}}},
        EntriesCase{"PathWithSpaces", "M  my notes.md\0"s, {{'M', ' ', "my notes.md", ""}}},
        // The original path is a field of its own: "?? old" there is a path, not an entry.
        EntriesCase{"RenamedInTheIndex",
                    "R  new.md\0?? old\0 M other.md\0"s,
                    {{'R', ' ', "new.md", "?? old"}, {' ', 'M', "other.md", ""}}},
        EntriesCase{
            "CopiedInTheIndex", "C  copy.md\0orig.md\0"s, {{'C', ' ', "copy.md", "orig.md"}}},
        // git finds a rename in the working tree between an intent-to-add path and a deleted one.
        EntriesCase{"RenamedInTheWorkingTree",
                    " R new.md\0old.md\0?? x\0"s,
                    {{' ', 'R', "new.md", "old.md"}, {'?', '?', "x", ""}}},
        EntriesCase{"RenamedInBothColumns", "RR b\0a\0"s, {{'R', 'R', "b", "a"}}},
        EntriesCase{"IgnoredDirectory",
                    "!! build/\0!! a.o\0"s,
                    {{'!', '!', "build/", ""}, {'!', '!', "a.o", ""}}},
        // Cut short at the end: an entry without its path, a rename without its original.
        EntriesCase{"CutShort", " M a\0M"s, {{' ', 'M', "a", ""}}},
        EntriesCase{"RenameCutShort", "R  new\0"s, {{'R', ' ', "new", ""}}}),
    test::CaseName{});

TEST(StatusEntries, Kinds) {
  EXPECT_TRUE((StatusEntry{'?', '?', "x", ""}.untracked()));
  EXPECT_FALSE((StatusEntry{'?', ' ', "x", ""}.untracked()));
  EXPECT_TRUE((StatusEntry{'!', '!', "x", ""}.ignored()));
  for (const std::string_view xy : {"DD", "AU", "UD", "UA", "DU", "AA", "UU"}) {
    EXPECT_TRUE((StatusEntry{xy[0], xy[1], "x", ""}.unmerged())) << xy;
  }
  for (const std::string_view xy : {"MM", "AD", "D ", "R ", "??"}) {
    EXPECT_FALSE((StatusEntry{xy[0], xy[1], "x", ""}.unmerged())) << xy;
  }
}

TEST(StatusEntries, SplitsNulFields) {
  EXPECT_EQ(split_nul(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_nul("a\0b\0"s), (std::vector<std::string_view>{"a", "b", ""}));
}

// What `git status --porcelain=v1 -z` lists decides how the local changes are committed.
TEST(LocalChanges, ReadFromTheListing) {
  using namespace std::string_literals;
  struct Case {
    std::string listing;
    bool any, untracked, unmerged;
  };
  const Case cases[] = {
      {"", false, false, false},
      {" M notes.md\0"s, true, false, false},
      {" D gone.md\0M  staged.md\0"s, true, false, false},
      {"?? new.md\0"s, true, true, false},
      {" M notes.md\0?? dir/\0"s, true, true, false},
      {"UU both.md\0"s, true, false, true},
      {"AA added.md\0"s, true, false, true},
      {"DD gone.md\0"s, true, false, true},
      {" U x\0"s, true, false, true},
      // A rename's source follows as a field of its own: "?? old" there is a path, not an entry.
      {"R  new.md\0?? old\0"s, true, false, false},
      {"R  new.md\0old.md\0?? other.md\0"s, true, true, false},
      // A path with a space, and an entry cut short, read without harm.
      {" M my notes.md\0M"s, true, false, false},
  };
  for (const Case& c : cases) {
    const LocalChanges got = read_local_changes(c.listing);
    EXPECT_EQ(got.any, c.any) << c.listing;
    EXPECT_EQ(got.untracked, c.untracked) << c.listing;
    EXPECT_EQ(got.unmerged, c.unmerged) << c.listing;
  }
}

}  // namespace
}  // namespace qel
