// The table by which a conflict is settled without asking anybody, pure: from the unmerged
// entries of one merge (git's two letters and the three stages of each path) it decides what
// stays at each path, what goes, and what each settlement reports. The pull's rebase (on a stop)
// and the replay in the object store (on each commit it replays) both settle by it:
//
//   git's letters (X: the side the merge builds on, the remote's; Y: the local commit replayed)
//   DU: changed here, deleted there        the local version      (nothing left the tree)
//   UD: deleted here, changed there        the remote version     (nothing left the tree)
//   UU, AA                                 the local version      head : path
//   AU/UA with DD: renamed on both sides   both names             (nothing left the tree)
//   AU/UA alone: a file in a renamed dir   that file, where git suggests  (nothing left)
//   P~<remote> / P~<commit>: file against  the local one at P     head : P
//     a directory or a symbolic link       (the other copy dropped)
//   DD: both sides moved it away           gone
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sync/sync_report.h"

namespace qel {

// The kinds a Settlement names (README, "Conflicts"), for both pulls.
inline constexpr std::string_view kKindContent = "content";
inline constexpr std::string_view kKindAddAdd = "add/add";
inline constexpr std::string_view kKindBinary = "binary";
inline constexpr std::string_view kKindStructured = "structured";
inline constexpr std::string_view kKindModifyDelete = "modify/delete";
inline constexpr std::string_view kKindDeleteModify = "delete/modify";
inline constexpr std::string_view kKindRenameRename = "rename/rename";
inline constexpr std::string_view kKindFileLocation = "file location";
inline constexpr std::string_view kKindFileDirectory = "file/directory";
inline constexpr std::string_view kKindDistinctTypes = "distinct types";

// One unmerged path: git's two letters and, per stage (1 the common ancestor, 2 the remote side
// the merge builds on, 3 the local commit it replays), a mode ("000000" for none) and an object
// id.
struct Unmerged {
  std::string xy;
  std::array<std::string, 3> mode;
  std::array<std::string, 3> id;
  std::string path;

  [[nodiscard]] bool has(int stage) const {
    return mode[static_cast<std::size_t>(stage - 1)] != "000000";
  }
};

// One entry the settlement puts into the index at stage 0 and checks out.
struct Put {
  std::string mode;
  std::string id;
  std::string path;
};

struct Plan {
  std::vector<std::string> remove;  // `git rm -r`: from the index and the working tree
  std::vector<Put> put;
  std::vector<Settlement> settlements;
  std::vector<std::string> unsettled;
};

// What the settlement needs to know of the merge besides its entries.
struct ConflictSides {
  // The commit that holds the remote side's versions (the other version of a settlement).
  std::string head;
  // The local commit being replayed, as a full id.
  std::string replayed;
  // The name git gave the remote side in "<path>~<name>": "HEAD" in a rebase.
  std::string remote_label = "HEAD";
};

// The settlement of one merge's unmerged `entries` by the table above. `is_directory` tells
// whether a path is a directory where the merge left its result (a file was moved away from
// it). Pure.
[[nodiscard]] Plan plan_settlement(const std::vector<Unmerged>& entries, const ConflictSides& sides,
                                   const std::function<bool(std::string_view)>& is_directory);

// The two letters git's status shows for an unmerged path with the given stages: "DD" for the
// ancestor's alone, "AU", "UA", "UD", "DU", "AA", "UU". Pure.
[[nodiscard]] std::string unmerged_letters(bool ancestor, bool remote, bool local);

}  // namespace qel
