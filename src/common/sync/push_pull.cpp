#include "qel/sync/push_pull.h"

#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/conflicts.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync/sync_commands.h"
#include "common/sync/sync_steps.h"
#include "common/sync/working_copy.h"
#include "qel/git/run_git.h"
#include "qel/sync/outcome.h"

namespace qel {
namespace {

// A text git would not take for a branch never reaches it: it could be read as an option, or
// change what a refspec means.
std::optional<GitError> refuse_branch(std::string_view branch) {
  const std::optional<std::string> problem = branch_name_problem(branch);
  if (!problem) {
    return std::nullopt;
  }
  return refusal("invalid branch name " + quoted_text(branch) + ": " + *problem);
}

// The rebase works on whatever is checked out: it must be the branch asked for.
std::optional<GitError> refuse_other_checkout(std::string_view branch,
                                              const std::filesystem::path& repo,
                                              const std::expected<Head, std::string>& head) {
  const std::string where = quote_escaped(path_to_text_lossy(repo));
  if (!head) {
    return refusal("cannot tell whether branch " + quoted_text(branch) + " is checked out in " +
                   where + ": " + head.error());
  }
  const std::string not_checked_out =
      "branch " + quoted_text(branch) + " is not checked out in " + where;
  if (head->kind == Head::Kind::kDetached) {
    return refusal(not_checked_out + ": HEAD is detached at " + head->name);
  }
  if (head->name != "refs/heads/" + std::string(branch)) {
    return refusal(not_checked_out + ": HEAD names " + quoted_text(head->name));
  }
  return std::nullopt;
}

// `rev-parse --verify --quiet` says nothing and fails when the ref does not exist; any other
// failure (no repository, a time-out) is not taken for a branch without a commit.
bool has_no_commit(const GitResult& branch_check) {
  if (branch_check) {
    return false;
  }
  const auto* nonzero = std::get_if<GitError::Nonzero>(&branch_check.error().kind);
  return nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty();
}

std::expected<void, GitError> without_output(GitResult&& result) {
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return {};
}

std::expected<void, GitError> out_of_memory() {
  return std::unexpected(
      GitError{GitError::Io{std::make_error_code(std::errc::not_enough_memory)}});
}

// The pull once the working copy is locked and the branch text checked.
std::expected<void, GitError> locked_pull(std::string_view branch, const LockedWorkingCopy& locked,
                                          const Steps& steps) {
  const std::filesystem::path& git_dir = locked.layout.git_dir;
  const SyncTimeLimits& limits = steps.limits();

  // Every check that can refuse the pull comes before anything that changes the working copy.
  const std::expected<CheckedWorkingCopy, GitError> checked = check_working_copy(locked, steps);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  if (auto error = refuse_other_checkout(branch, locked.repo, checked->head)) {
    return std::unexpected(std::move(*error));
  }
  if (auto cleared = clear_own_rebase(locked, *checked, steps); !cleared) {
    return cleared;
  }

  const std::string repo_text = path_to_text_lossy(locked.repo);
  // Whether git made a stash entry, found nothing to stash or failed, the pull goes on.
  if (is_cancelled(steps.run("stash", stash_command(repo_text), limits.stash))) {
    return cancelled();
  }
  // Conflicts: the remote-tracking commit before the fetch, for the report (conflicts.h).
  PullTips tips;
  if (steps.report() != nullptr) {
    auto before = remote_tracking_commit(locked.repo, branch, steps);
    if (!before) {
      return std::unexpected(std::move(before).error());
    }
    tips.tracking_before = std::move(*before);
  }
  GitResult fetched = steps.run("fetch", fetch_command(repo_text, branch), limits.fetch);
  if (!fetched) {
    return std::unexpected(std::move(fetched).error());
  }
  // A branch without a commit cannot be rebased; it has no local commits to lose either, so
  // it takes the remote's (git keeps untracked files and staged changes or refuses).
  const GitResult branch_commit =
      steps.run("branch-check", branch_check_command(repo_text, branch), limits.branch_check);
  if (is_cancelled(branch_commit)) {
    return cancelled();
  }
  if (has_no_commit(branch_commit)) {
    GitResult settled =
        steps.run("fast-forward", fast_forward_command(repo_text, branch), limits.rebase);
    if (!is_cancelled(settled)) {
      record_outcome(settled);
    }
    return without_output(std::move(settled));
  }
  // Conflicts: the hunks -X theirs will settle, when both sides have commits (conflicts.h).
  std::vector<Settlement> hunks;
  if (steps.report() != nullptr && branch_commit) {
    tips.local = *branch_commit;
    auto after = remote_tracking_commit(locked.repo, branch, steps);
    auto predicted = after ? hunks_theirs_will_settle(
                                 locked.repo, {tips.tracking_before, *after, tips.local}, steps)
                           : std::unexpected(after.error());
    if (!predicted) {
      return std::unexpected(std::move(predicted).error());
    }
    hunks = std::move(*predicted);
  }
  // The mark names the commit the rebase starts from, as git's rebase state will.
  const bool marked = branch_commit && write_own_rebase_mark(
                                           git_dir, RebaseState{"refs/heads/" + std::string(branch),
                                                                std::string(*branch_commit)});
  GitResult settled = steps.run("rebase", rebase_command(repo_text, branch), limits.rebase);
  // Conflicts: a stop is settled and continued, or undone (conflicts.h).
  settled = finish_pull_rebase(branch, locked.repo, git_dir, steps, std::move(settled),
                               std::move(hunks), steps.report());
  if (marked && !read_rebase_state(git_dir)) {
    remove_own_rebase_mark(git_dir);
  }
  // A cancelled rebase stays in progress, marked, for the next pull to undo.
  if (!is_cancelled(settled)) {
    record_outcome(settled);
  }
  return without_output(std::move(settled));
}

}  // namespace

// Only building texts and argument lists can run out of memory here: run_git and the writers
// of the record never throw it.
std::expected<void, GitError> push_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const SyncOptions& options) try {
  if (auto error = refuse_branch(branch)) {
    return std::unexpected(std::move(*error));
  }
  if (options.stop_token.stop_requested()) {
    return cancelled();
  }
  const std::expected<LockedWorkingCopy, GitError> locked =
      lock_for("push branch " + quoted_text(branch), repo);
  if (!locked) {
    return std::unexpected(locked.error());
  }
  const Steps steps(options);
  GitResult pushed =
      steps.run("push", push_command(path_to_text_lossy(repo), branch), options.limits.push);
  if (!is_cancelled(pushed)) {
    record_outcome(pushed);
  }
  return without_output(std::move(pushed));
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const SyncOptions& options) try {
  if (auto error = refuse_branch(branch)) {
    return std::unexpected(std::move(*error));
  }
  if (options.stop_token.stop_requested()) {
    return cancelled();
  }
  const std::expected<LockedWorkingCopy, GitError> locked =
      lock_for("pull branch " + quoted_text(branch), repo);
  if (!locked) {
    return std::unexpected(locked.error());
  }
  return locked_pull(branch, *locked, Steps(options));
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

}  // namespace qel
