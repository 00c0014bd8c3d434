// The two sync operations: push_branch publishes the local commits of one branch to the remote
// "origin"; pull_branch brings the remote's commits of that branch into the working copy and
// replays the local commits on top. Both work only by running the git command-line client
// through run_git (limits in time_limits.h), run synchronously on the
// caller's thread, never retry, write nothing to the console, and record their outcome in the
// SyncSettings record (outcome.h). Neither reads the record first: its state and retry time do
// not stop or delay them. Callers run one sync operation at a time.
//
// Neither throws, under any input: a failure to load or save the record never reaches the
// caller, and running out of memory before the decisive git run has finished returns
// GitError::Io with std::errc::not_enough_memory (nothing is recorded then). Only home_dir()'s
// FatalError (no home directory can be found or created) passes through.
//
// Refusals. Both operations first check the branch text with branch_name_problem()
// (sync_commands.h): a text that git would not take as a branch name (one beginning with "-"
// would be read as an option; one holding ":" or beginning with "+" would change the meaning of
// a refspec) never reaches git. The operation then runs no git at all and returns
// GitError::Nonzero whose text is `invalid branch name <branch>: <reason>`, e.g.
// `invalid branch name "-b": begins with "-"` (the branch decoded leniently as UTF-8, in quoted
// form: quote_escaped). Nothing is recorded for it: no git run took place, and the error is the
// caller's, not the remote's.
//
// The branch reaches git only as "refs/heads/<branch>" and "refs/remotes/origin/<branch>", so
// a branch named like a tag is still the branch, and a "+" at its start forces nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/sync/time_limits.h"

namespace qel {

// Runs `git -C <repo> push origin refs/heads/<branch>:refs/heads/<branch>` (repo as text,
// U+FFFD for what is not Unicode) with a 30-second limit, records its outcome with
// record_outcome, and returns success or the push's GitError unchanged. The named branch is
// pushed whatever is checked out; a push that is not a fast-forward is rejected by git and
// returned as its Nonzero error. Blocks for at most the limit plus the settings file's load
// and save.
[[nodiscard]] std::expected<void, GitError> push_branch(std::string_view branch,
                                                        const std::filesystem::path& repo);

// In order:
//   1. recover_interrupted_rebase(repo) (rebase_recovery.h); its outcome is not looked at;
//   2. checks, by reading the git directory's HEAD file without git (working_copy.h, linked
//      working copies included), that HEAD names refs/heads/<branch>. When it names another
//      branch, is detached or cannot be read, runs nothing more and returns GitError::Nonzero
//      whose text names the branch, the working copy and what HEAD names:
//        branch <branch> is not checked out in <repo>: HEAD names <ref>
//        branch <branch> is not checked out in <repo>: HEAD is detached at <commit id>
//        cannot tell whether branch <branch> is checked out in <repo>: <why>
//      (branch, repo and ref in quoted form). Nothing is recorded: no git run of the pull took
//      place, the remote is not at fault, and waiting does not heal it; only the caller (by
//      naming the branch that is checked out) or the person who checked out another one can;
//   3. `git -C <repo> stash --include-untracked`, 30 s; its result is ignored and not
//      recorded. Local edits and untracked files end up in a new stash entry, which the pull
//      never applies or drops (on a branch without a commit git cannot stash: they stay);
//   4. `git -C <repo> fetch origin +refs/heads/<branch>:refs/remotes/origin/<branch>`, 30 s;
//      on failure returns its GitError at once, with no further run and no record change;
//   5. `git -C <repo> rev-parse --verify --quiet refs/heads/<branch>`, 30 s, not recorded. A
//      Nonzero result with no error text means the branch has no commit yet (a working copy
//      cloned from an empty remote); any other result leads to the rebase;
//   6. `git -C <repo> rebase -X theirs --fork-point refs/remotes/origin/<branch>`, 30 s:
//      conflicting hunks are settled in favour of the local commits, and only the commits made
//      since the branch forked from the remote-tracking branch are replayed (a commit the
//      remote dropped by a forced push stays dropped; without the remote-tracking branch's
//      reflog git takes the merge base). A rebase that stops is left as it is for the next
//      pull to abort. On a branch without a commit, `git -C <repo> merge --ff-only
//      refs/remotes/origin/<branch>` runs instead, with the same limit: it gives the branch
//      the remote's commits and checks them out, and git refuses it (Nonzero) rather than
//      overwrite an untracked file or a staged change.
//   The outcome of step 6 is recorded with record_outcome and returned: success, or its
//   GitError unchanged.
// Blocks for at most 5 + 4 * 30 seconds plus the settings file's loads and saves.
[[nodiscard]] std::expected<void, GitError> pull_branch(std::string_view branch,
                                                        const std::filesystem::path& repo);

// As above with the time limits of `limits` instead of the defaults. For tests.
[[nodiscard]] std::expected<void, GitError> push_branch(std::string_view branch,
                                                        const std::filesystem::path& repo,
                                                        const SyncTimeLimits& limits);
[[nodiscard]] std::expected<void, GitError> pull_branch(std::string_view branch,
                                                        const std::filesystem::path& repo,
                                                        const SyncTimeLimits& limits);

}  // namespace qel
