// The two sync operations: push_branch publishes the local commits of one branch to the remote
// "origin"; pull_branch brings the remote's commits of that branch into the working copy and
// replays the local commits on top. Both work only by running the git command-line client
// through run_git (limits in time_limits.h), run synchronously on the
// caller's thread, never retry, write nothing to the console, and record their outcome in the
// SyncSettings record (outcome.h). Neither reads the record first: its state and retry time do
// not stop or delay them. A failure to load or save the record never reaches the caller; only
// home_dir()'s FatalError (no home directory can be found or created) passes through. Callers
// run one sync operation at a time.
//
// A branch text that begins with "-" would be read by git as an option (for push,
// "--receive-pack=<program>" runs a program of the caller's choosing). Such a text never
// reaches git: the operation runs no git at all and returns GitError::Nonzero whose text is
// `invalid branch name "<branch>": begins with "-"` (the branch decoded leniently as UTF-8).
// Nothing is recorded for it: no git run took place, and the error is the caller's, not the
// remote's. Every other branch text reaches git unchanged, as one argument.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/sync/time_limits.h"

namespace qel {

// Runs `git -C <repo> push origin <branch>` (repo as text, U+FFFD for what is not Unicode) with
// a 30-second limit, records its outcome with record_outcome, and returns success or the
// push's GitError unchanged. Blocks for at most the limit plus the settings file's load and
// save.
[[nodiscard]] std::expected<void, GitError> push_branch(std::string_view branch,
                                                        const std::filesystem::path& repo);

// In order:
//   1. recover_interrupted_rebase(repo) (rebase_recovery.h); its outcome is not looked at;
//   2. `git -C <repo> stash --include-untracked`, 30 s; its result is ignored and not
//      recorded. Local edits and untracked files end up in a new stash entry, which the pull
//      never applies or drops;
//   3. `git -C <repo> fetch origin <branch>`, 30 s; on failure returns its GitError at once,
//      with no rebase and no record change;
//   4. `git -C <repo> rebase -X theirs origin/<branch>`, 30 s: conflicting hunks are settled in
//      favour of the local commits. Its outcome is recorded with record_outcome and returned:
//      success, or its GitError unchanged. A rebase that stops is left as it is for the next
//      pull to abort.
// Blocks for at most 5 + 30 + 30 + 30 seconds plus the settings file's loads and saves.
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
