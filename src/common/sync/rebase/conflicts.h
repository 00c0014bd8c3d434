// What a pull does about conflicts: it predicts the hunks that its rebase's "-X theirs" will
// settle for the local side, and it settles every conflict its rebase stops on, then goes on
// with the rebase, so that no pull leaves a rebase stopped on a conflict behind. Every
// settlement keeps all text either side wrote, in the branch's newest tree or in a commit the
// report names (SyncReport::settlements):
//
//   what git reports (rebase: "ours" is the remote side, "theirs" the local commit replayed)
//   hunks both sides changed (-X theirs)  local hunks stay        remote tip : path
//   DU: changed here, deleted there        the local version      (nothing left the tree)
//   UD: deleted here, changed there        the remote version     (nothing left the tree)
//   UU, AA that git left (no -X theirs)    the local version      HEAD at the stop : path
//   AU/UA with DD: renamed on both sides   both names             (nothing left the tree)
//   AU/UA alone: a file in a renamed dir   that file, where git suggests  (nothing left)
//   P~HEAD / P~<commit>: file vs directory the local one at P     HEAD at the stop : P
//     or vs symbolic link, git moved one   (the other copy dropped)
//   DD: both sides moved it away           gone
//
// A change beats a deletion whichever side made it; where both sides hold versions that cannot
// be merged, the local version stays at the path (as -X theirs decides for hunks) and the
// remote's stays reachable through the commit named: the commit the rebase stood on when it
// stopped, which the finished rebase keeps as an ancestor of the branch. What a pull will not
// settle (a directory that git cannot empty for a file, an entry git reports in no way above,
// or a stop that makes no progress), it undoes before it returns: the rebase is aborted and the
// pull is refused (SyncError::Refusal::kUnsettledConflict) with the paths and the commands that
// settle it by hand. A rebase that stopped without a conflict (most likely on a file changed
// while it ran, which git would not overwrite) is undone too, once what changed is kept
// (keep_changes_before_undo in rebase/undo.h).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/runner.h"
#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_report.h"

namespace qel {

// The commits a pull works with, as full ids ("" when a ref does not exist).
struct PullTips {
  std::string tracking_before;  // refs/remotes/origin/<branch> before the fetch
  std::string tracking_after;   // refs/remotes/origin/<branch> after the fetch
  std::string local;            // refs/heads/<branch>, from the branch check
};

// Whether both sides may have commits since they forked, judged from the ids alone: false when
// the branch is where the remote-tracking branch was or is now (no local commits), or when the
// fetch brought nothing new (no remote commits since the last pull, which rebased onto them).
// Pure.
[[nodiscard]] bool both_sides_moved(const PullTips& tips) noexcept;

// The paths where both sides changed the same lines, which the rebase's "-X theirs" will settle
// for the local side: a Settlement each ("content", "add/add" or "binary" as git names it,
// kept kLocal, other_commit the remote-tracking branch's commit, other_path the path). Runs
// nothing and returns none unless both_sides_moved(tips); then one run of
// `git merge-tree --stdin -z --name-only` (git 2.39 and later; step "predict", the rebase's
// limit), a merge of the two tips in memory that changes nothing. A failing or older git
// gives none. The prediction merges the tips as a whole, where the rebase replays commit by
// commit: a hunk that a later local commit changes back is not seen. Errors: Cancelled only.
[[nodiscard]] std::expected<std::vector<Settlement>, GitError> hunks_theirs_will_settle(
    const PullTips& tips, const Steps& steps);

// What the pull's rebase came to, given its run's result `rebased`:
//   - success: `rebased`, and `hunks` go to the runner's report;
//   - a rebase that stopped on conflicts (a Nonzero run with the rebase still in progress):
//     claims it (claim_own_rebase), settles what it stopped on as above and continues it, as
//     often as it stops again (each settlement a few runs of step "settle", each continuation
//     `git -c core.editor=: rebase --continue` as step "continue", all with the rebase's
//     limit). When it completes: success, and `hunks` and the settlements go to the report (in
//     that order). Otherwise it aborts the rebase (abort_pull_rebase, rebase/undo.h) and
//     returns, after a stop it will not settle, a refusal
//     (kUnsettledConflict) naming the paths and the commands that settle them, or else the
//     error of the run that failed; nothing goes to the report but, after a stop without a
//     conflict, kept_before_undo (or the keeping's error, and the rebase stays);
//   - anything else unchanged: a rebase cut short at its limit or cancelled stays in progress
//     for the next pull to undo (claimed, when that happens while it is settled or continued).
// When the abort itself fails, the rebase stays for the next pull too and the abort's error is
// returned. The working copy is the runner's, `layout` its layout. The caller records the
// result, as it records any rebase's.
[[nodiscard]] std::expected<std::string, SyncError> finish_pull_rebase(
    std::string_view branch, const WorkingCopyLayout& layout, const Steps& steps, GitResult rebased,
    std::vector<Settlement> hunks);

}  // namespace qel
