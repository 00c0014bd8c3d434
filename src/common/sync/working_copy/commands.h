// The git command lines that the sync operations issue, in one place (their limits are in
// qel/sync/time_limits.h).
// Each list is what follows the program name "git"; every element reaches git as one argument.
//
// The branch always reaches git as a fully qualified ref inside a refspec or as a full ref
// name, never as a short name that git would resolve: a short name can match a tag as well, and
// in a refspec a leading "+" forces the update. The builders that take a branch require a text
// for which branch_name_problem() finds nothing; the operations refuse any other text before
// building a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sync/time_limits.h"

namespace qel {

// Why git would not take `branch` as the name of a branch, or nothing when it would. The rules
// are git's for a ref "refs/heads/<branch>" plus two of its own for branch names: the text is
// not empty, does not begin with "-" (git would read an option) and is not "HEAD"; it holds no
// NUL byte, no control character (below U+0020, and U+007F), no space and none of
// ~ ^ : ? * [ \ ; it holds neither ".." nor "@{"; it neither begins nor ends with "/" and holds
// no "//"; no part between slashes begins with "." or ends with ".lock"; it does not end with
// ".". Any of these inside a refspec could change what git does (":" names another
// destination, "*" a pattern, "^" and "~" other commits). Bytes of 0x80 and above are allowed,
// as git allows them. The reason is a short text such as `begins with "-"` or `contains ":"`.
// Pure; allocation is the only thing that can fail.
[[nodiscard]] std::optional<std::string> branch_name_problem(std::string_view branch);

// "-C" repo "push" "origin" "refs/heads/<branch>:refs/heads/<branch>": the local branch to
// the remote branch of the same name, never forced.
[[nodiscard]] std::vector<std::string> push_command(std::string_view repo, std::string_view branch);
// "-C" repo "stash" "--include-untracked"
[[nodiscard]] std::vector<std::string> stash_command(std::string_view repo);
// "-C" repo "-c" "maintenance.auto=false" "fetch" "origin"
// "+refs/heads/<branch>:refs/remotes/origin/<branch>": the remote
// branch into its remote-tracking branch, forced as git's default fetch refspec is, so a
// remote that was force-pushed is followed. Works in a single-branch clone too, whose
// configured refspec names only one branch. git's automatic maintenance is left to the rebase
// or merge that follows, which runs it anyway (a git older than the setting ignores it).
[[nodiscard]] std::vector<std::string> fetch_command(std::string_view repo,
                                                     std::string_view branch);
// "-C" repo "rebase" "-X" "theirs" "--fork-point" "refs/remotes/origin/<branch>" (the upstream
// is one argument). During a rebase git calls the replayed local commits "theirs", so
// conflicts go the local side's way. "--fork-point" replays only the commits made after the
// point where the branch forked from the remote-tracking branch as its reflog remembers it, so
// a commit that the remote dropped by a forced push is not replayed; without a reflog git
// takes the merge base.
[[nodiscard]] std::vector<std::string> rebase_command(std::string_view repo,
                                                      std::string_view branch);
// "-C" repo "merge" "--ff-only" "refs/remotes/origin/<branch>": on a branch without a commit,
// makes the branch the remote-tracking branch and checks it out; git refuses when that would
// overwrite an untracked file or a staged change.
[[nodiscard]] std::vector<std::string> fast_forward_command(std::string_view repo,
                                                            std::string_view branch);
// "-C" repo "rebase" "--abort"
[[nodiscard]] std::vector<std::string> rebase_abort_command(std::string_view repo);

// The texts between NUL bytes of a `-z` output, the empty ones included (one for ""). Pure.
[[nodiscard]] std::vector<std::string_view> split_nul(std::string_view text);

// What `git status --porcelain=v1 -z` listed, as far as committing the local changes needs it.
struct LocalChanges {
  bool any = false;        // an entry of any kind
  bool untracked = false;  // "??": a path git does not track yet
  bool unmerged = false;   // an unmerged path: "DD", "AU", "UD", "UA", "DU", "AA" or "UU"
};
// Reads that listing: entries of "XY <path>" ended by NUL, a rename's or copy's entry followed
// by its source path as one more NUL-ended field. Pure.
[[nodiscard]] LocalChanges read_local_changes(std::string_view porcelain_z);

}  // namespace qel
