// The git command lines that carry a branch into a refspec or a ref name, in one place, so that
// the rule below holds for all of them: the push, the fetch, the rebase and the fast-forward.
// Every other command line is written beside its one use. Each list is what follows
// "git -C <repo>" (the runner, working_copy/runner.h, puts that in front); every element reaches
// git as one argument. Their limits are in qel/sync/time_limits.h.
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

// "push" "origin" "refs/heads/<branch>:refs/heads/<branch>": the local branch to the remote
// branch of the same name, never forced.
[[nodiscard]] std::vector<std::string> push_command(std::string_view branch);
// "-c" "maintenance.auto=false" "fetch" "origin"
// "+refs/heads/<branch>:refs/remotes/origin/<branch>": the remote
// branch into its remote-tracking branch, forced as git's default fetch refspec is, so a
// remote that was force-pushed is followed. Works in a single-branch clone too, whose
// configured refspec names only one branch. git's automatic maintenance is left to the rebase
// or merge that follows, which runs it anyway (a git older than the setting ignores it).
[[nodiscard]] std::vector<std::string> fetch_command(std::string_view branch);
// "rebase" "-X" "theirs" "--fork-point" "refs/remotes/origin/<branch>" (the upstream
// is one argument). During a rebase git calls the replayed local commits "theirs", so
// conflicts go the local side's way. "--fork-point" replays only the commits made after the
// point where the branch forked from the remote-tracking branch as its reflog remembers it, so
// a commit that the remote dropped by a forced push is not replayed; without a reflog git
// takes the merge base.
[[nodiscard]] std::vector<std::string> rebase_command(std::string_view branch);
// "merge" "--ff-only" "refs/remotes/origin/<branch>": on a branch without a commit,
// makes the branch the remote-tracking branch and checks it out; git refuses when that would
// overwrite an untracked file or a staged change.
[[nodiscard]] std::vector<std::string> fast_forward_command(std::string_view branch);

}  // namespace qel
