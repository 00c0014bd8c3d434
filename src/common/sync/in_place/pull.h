// The pull of sync_branch, which leaves the person's files alone: it fetches first, computes the
// branch's new commit in git's object store (in_place/replay.h), and only then moves the
// branch, the index and the working tree from the old commit to the new one, once, writing only
// the paths that differ between the two. No stash entry, no rebase state and no file of its own is
// ever left in the working copy: cut short at any instant, it leaves the working copy as it was
// before or as it is after, and the next sync needs no healing.
//
// The move (`git read-tree -m -u <old> <new>`, then `git update-ref <branch> <new> <old>`)
// changes nothing where a path that differs between the two commits holds changes that are not
// in the old commit, or an untracked file stands where the new commit puts one; and the branch
// moves only from the commit the sync started from, so that a commit made on it meanwhile (by a
// person, by another program) is never dropped: the sync computes again from it. When the
// branch moved, the index and working tree are put back, so that on return, whatever happened,
// the branch, the index and the working tree agree.
//
// With a commit message (commit mode), whatever was saved before the move is committed into this
// sync: commit, compute, move; when the move refuses because a save came in, that is committed
// and the sync goes again, at most kMoveAttempts times; then it gives up having moved nothing,
// with Refusal::kBeingEdited. Without one, a save in the way is Refusal::kLocalChangesInTheWay,
// naming the paths. After a move the repository's post-checkout hook runs, as after a checkout
// of the branch (`<old> <new> 1`).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/sync/gate/gate.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"

namespace qel {

// How often a sync in commit mode commits a save that came in and computes again before it
// says the working copy is being edited.
inline constexpr int kMoveAttempts = 5;

// The pull of the gate's branch as above: commit (with `commit_message`), fetch, replay, move.
// Records its outcome (a success as complete unless `push_follows` and the branch has commits
// origin lacks; every failure but a refusal, Cancelled and the fetch's, which the caller
// decides about). Returns whether the branch has commits origin lacks. Fills in the report's
// committed, commits_in and settlements. A failed fetch returns its error unrecorded with
// last_step() "fetch".
[[nodiscard]] std::expected<bool, SyncError> pull_in_place(
    SyncGate& gate, const std::optional<std::string>& commit_message, bool push_follows);

}  // namespace qel
