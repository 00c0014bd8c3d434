// The one reader of git's NUL-separated listings: `git status --porcelain -z` (version 1), which
// the commit, the watch and the undo of the pull's own rebase read, and the fields of any `-z`
// output. Pure: nothing here starts git.
#pragma once

#include <string_view>
#include <vector>

namespace qel {

// The texts between NUL bytes of a `-z` output, the empty ones included (one for ""). Pure.
[[nodiscard]] std::vector<std::string_view> split_nul(std::string_view text);

// One entry of `git status --porcelain -z`: "XY <path>", and for a rename or a copy (R or C in
// either column) the original path as the next NUL-ended field.
struct StatusEntry {
  char x = ' ';                 // the index's column ('?' untracked, '!' ignored)
  char y = ' ';                 // the working tree's column
  std::string_view path{};      // as git wrote it: a directory git lists whole ends with "/"
  std::string_view original{};  // a rename's or copy's source path, else empty
  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;

  // "??": a path git does not track yet.
  [[nodiscard]] bool untracked() const noexcept { return x == '?' && y == '?'; }
  // "!!": a path git ignores (listed with --ignored only).
  [[nodiscard]] bool ignored() const noexcept { return x == '!' && y == '!'; }
  // An unmerged path: "DD", "AU", "UD", "UA", "DU", "AA" or "UU".
  [[nodiscard]] bool unmerged() const noexcept {
    return x == 'U' || y == 'U' || (x == 'D' && y == 'D') || (x == 'A' && y == 'A');
  }
};

// The entries of that listing, in order, viewing `porcelain_z`. A field shorter than "XY p"
// (the empty text after the last NUL, an entry cut short) is skipped; a rename or copy whose
// original path is missing at the end keeps an empty one. Pure.
[[nodiscard]] std::vector<StatusEntry> read_status_entries(std::string_view porcelain_z);

// What the listing holds, as far as committing the local changes needs it.
struct LocalChanges {
  bool any = false;        // an entry of any kind
  bool untracked = false;  // an untracked entry
  bool unmerged = false;   // an unmerged entry
};
[[nodiscard]] LocalChanges read_local_changes(std::string_view porcelain_z);

}  // namespace qel
