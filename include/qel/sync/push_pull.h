// The two sync operations: push_branch publishes the local commits of one branch to the remote
// "origin"; pull_branch brings the remote's commits of that branch into the working copy and
// replays the local commits on top.
//
//   #include "qel/sync/push_pull.h"
//
//   std::stop_source stop;  // stop.request_stop() from another thread cancels the pull
//   const qel::SyncOptions options{
//       .stop_token = stop.get_token(),
//       .observer = [](const qel::GitRunReport& run) { std::clog << run.step << '\n'; }};
//   if (auto pulled = qel::pull_branch("main", "/home/me/notes", options); !pulled) {
//     std::cerr << "pull failed: " << pulled.error() << '\n';  // e.g. Busy, Nonzero { ... }
//   } else if (auto pushed = qel::push_branch("main", "/home/me/notes"); !pushed) {
//     std::cerr << "push failed: " << pushed.error() << '\n';
//   }
//
// Both work only by running the git command-line client through run_git (limits in
// time_limits.h), run synchronously on the caller's thread, never retry, write nothing to the
// console, and record their outcome in the SyncSettings record (outcome.h). Neither reads the
// record first: its state and retry time do not stop or delay them.
//
// `repo` is the top of a working copy (see find_working_copy in working_copy.h): the directory
// that holds ".git", a directory or, in a linked working copy, a file naming the git directory.
//
// One sync at a time per working copy. Each operation holds an exclusive lock on the file
// "qel-sync-lock" in the working copy's git directory (a linked working copy has its own) from
// before it looks at the working copy until its outcome is recorded, across threads and
// processes; the system releases it when its holder dies. An operation that finds another one
// of the same working copy running waits at most 200 ms for it, then returns SyncError::Busy
// having run no git and recorded nothing.
//
// Neither throws, under any input: a failure to load or save the record never reaches the
// caller, and running out of memory before the decisive git run has finished returns
// GitError::Io with std::errc::not_enough_memory (nothing is recorded then). Only home_dir()'s
// FatalError (no home directory can be found or created) passes through.
//
// Refusals run no git and record nothing: the error is the caller's or a person's, not the
// remote's, and waiting does not heal it. Each is SyncError::Refused with a text that says what
// is wrong, with branch, working copy and ref in quoted form (quote_escaped):
//   - a branch text that git would not take as a branch name (one beginning with "-" would be
//     read as an option; one holding ":" or beginning with "+" would change the meaning of a
//     refspec): `invalid branch name "-b": begins with "-"`;
//   - a `repo` without a readable ".git": `cannot pull branch "main" in "/x": no ".git" in the
//     working copy` (push likewise);
//   - pull only: an operation a person started in the working copy that waits for them: a
//     rebase that is not the pull's own, a merge, a cherry-pick, a revert, `git am` or a bisect:
//     `a merge started outside the sync is in progress in "/x": finish it with "git commit" or
//     "git merge --abort", then sync again`. The working copy is left exactly as it is;
//   - pull only: HEAD names another branch or is detached:
//       branch <branch> is not checked out in <repo>: HEAD names <ref>
//       branch <branch> is not checked out in <repo>: HEAD is detached at <commit id>
//       cannot tell whether branch <branch> is checked out in <repo>: <why>
//
// The branch reaches git only as "refs/heads/<branch>" and "refs/remotes/origin/<branch>", so
// a branch named like a tag is still the branch, and a "+" at its start forces nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"

namespace qel {

// Runs `git -C <repo> push origin refs/heads/<branch>:refs/heads/<branch>` (repo as text,
// U+FFFD for what is not Unicode) with a 30-second limit, records its outcome with
// record_outcome, and returns success or the push's GitError unchanged. The named branch is
// pushed whatever is checked out; a push that is not a fast-forward is rejected by git and
// returned as its Nonzero error. Blocks for at most the limit, the lock's 200 ms and the
// settings file's load and save.
[[nodiscard]] std::expected<void, SyncError> push_branch(std::string_view branch,
                                                         const std::filesystem::path& repo,
                                                         const SyncOptions& options = {});

// In order, after the branch check and the lock:
//   1. refuses (above) when an operation of a person's is in progress, or when HEAD names
//      another branch (for a rebase the pull left behind: when that rebase is not of `branch`);
//   2. when a rebase that an earlier pull left behind is in progress (cut short at its limit,
//      cancelled, or left by a host that died), first keeps what was changed in the working
//      copy since in a new stash entry (its id in SyncOptions::report->kept_before_undo; step
//      "keep": `git status`, and when it lists anything `git stash push --include-untracked`,
//      after `git add --all` when git's conflict entries are still unmerged), then runs
//      `git -C <repo> rebase --abort` with the larger of the rebase's and the abort's limit and
//      counts it (record_recovered_abort). When git refuses to keep the changes, returns
//      SyncError::Refused (kCannotKeepChanges) and does not undo the rebase. When the rebase is
//      still in progress afterwards, returns GitError::Nonzero `cannot undo the rebase that an
//      earlier pull left in <repo>: <why>`. Both are recorded as a failed pull. A pull tells
//      its own rebase from a person's by a mark it writes into the git directory
//      ("qel-sync-rebase") right before its rebase starts, naming the branch and the commit
//      git records as the rebase's start, and claims the rebase with a token in git's rebase
//      state once it stopped; a person's rebase, even one they start on the same branch after
//      undoing the pull's, never matches (see the README). A mark that no rebase in progress
//      matches is removed before anything else;
//   3. `git -C <repo> stash --include-untracked`, 30 s; its result is ignored and not
//      recorded. Local edits and untracked files end up in a new stash entry, which the pull
//      never applies or drops (on a branch without a commit git cannot stash: they stay);
//   4. `git -C <repo> -c maintenance.auto=false fetch origin
//      +refs/heads/<branch>:refs/remotes/origin/<branch>`, 30 s (git's automatic maintenance
//      runs once, after the rebase or merge of step 6, not after the fetch too); on failure
//      returns its GitError at once, with no further run and no record change;
//   5. whether the branch has a commit yet, read from its ref file (loose or packed; asked of
//      `git rev-parse -q --verify` only where the file does not say, as in a reftable): none
//      means a working copy cloned from an empty remote. When git cannot tell either, returns
//      its GitError, with no further run and no record change;
//   6. `git -C <repo> rebase -X theirs --fork-point refs/remotes/origin/<branch>`, 30 s:
//      conflicting hunks are settled in favour of the local commits, and only the commits made
//      since the branch forked from the remote-tracking branch are replayed (a commit the
//      remote dropped by a forced push stays dropped; without the remote-tracking branch's
//      reflog git takes the merge base). A rebase that stops on a conflict is settled and
//      continued as often as it stops (step "settle": a few runs of git's plumbing per stop;
//      step "continue": `git -c core.editor=: rebase --continue`; each run 30 s), by the rules
//      of the README's "Conflicts", which lose no text either side wrote. What the pull will
//      not settle it undoes (`rebase --abort`, as in 2.) and returns SyncError::Refused
//      (kUnsettledConflict) naming the paths and the commands that settle them; a rebase that
//      stopped for another reason is undone too and git's error returned. So the pull never
//      leaves a rebase that stopped on a conflict; one cut short at its limit or cancelled
//      stays for the next pull. On a branch without a commit, `git -C <repo> merge --ff-only
//      refs/remotes/origin/<branch>` runs instead, with the same limit: it gives the branch
//      the remote's commits and checks them out, and git refuses it (Nonzero) rather than
//      overwrite an untracked file or a staged change.
//   The outcome of step 6 is recorded with record_outcome and returned: success, or its
//   GitError (or the refusal) unchanged.
// With a report (SyncOptions::report), every conflict settled in one side's favour goes to
// report->settlements when the pull succeeds: the hunks of step 6 (found before the rebase, when
// both sides have commits since they forked, by one run of `git merge-tree --stdin` of the two
// tips, step "predict"; the remote-tracking branch's ref file, read before and after the
// fetch, tells whether both sides have commits) and every conflict the pull settled, and the
// commits that came in are counted (one `git rev-list --count`, step "count", when the fetch
// moved the remote-tracking branch). A pull without a report runs neither.
// Blocks for at most 5 * 30 seconds and, on conflicts, 30 seconds per settling run, the lock's
// 200 ms, and the settings file's loads and saves. In a repository whose refs live in a
// reftable, HEAD is asked of git (one or two more runs).
[[nodiscard]] std::expected<void, SyncError> pull_branch(std::string_view branch,
                                                         const std::filesystem::path& repo,
                                                         const SyncOptions& options = {});

}  // namespace qel
