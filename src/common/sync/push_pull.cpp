#include "qel/sync/push_pull.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync/sync_commands.h"
#include "common/sync/sync_lock.h"
#include "common/sync/working_copy.h"
#include "qel/git/run_git.h"
#include "qel/sync/outcome.h"

namespace qel {
namespace {

GitError refusal(std::string text) {
  return GitError{GitError::Nonzero{std::move(text)}};
}

std::string quoted_text(std::string_view bytes) {
  return quote_escaped(decode_utf8_lossy(bytes));
}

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

struct OperationWords {
  Operation operation;
  std::string_view name;
  std::string_view finish;
};

// How a person finishes or stops each operation of git's that waits for them.
constexpr OperationWords kOperationWords[] = {
    {Operation::kRebase, "a rebase", "\"git rebase --continue\" or \"git rebase --abort\""},
    {Operation::kAm, "\"git am\"", "\"git am --continue\" or \"git am --abort\""},
    {Operation::kMerge, "a merge", "\"git commit\" or \"git merge --abort\""},
    {Operation::kCherryPick, "a cherry-pick",
     "\"git cherry-pick --continue\" or \"git cherry-pick --abort\""},
    {Operation::kRevert, "a revert", "\"git revert --continue\" or \"git revert --abort\""},
    {Operation::kBisect, "a bisect", "\"git bisect reset\""},
};

// A person's operation in progress holds their work: the pull leaves it exactly as it is.
GitError refuse_operation_in_progress(Operation operation, const std::filesystem::path& repo) {
  for (const OperationWords& words : kOperationWords) {
    if (words.operation == operation) {
      return refusal(std::string(words.name) + " started outside the sync is in progress in " +
                     quote_escaped(path_to_text_lossy(repo)) + ": finish it with " +
                     std::string(words.finish) + ", then sync again");
    }
  }
  return refusal("an operation of git's is in progress in " +
                 quote_escaped(path_to_text_lossy(repo)));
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

// The working copy's layout and its lock, taken before anything looks at the working copy.
struct LockedWorkingCopy {
  WorkingCopyLayout layout;
  FileLock lock;
};

std::expected<LockedWorkingCopy, GitError> lock(std::string_view operation, std::string_view branch,
                                                const std::filesystem::path& repo) {
  std::expected<WorkingCopyLayout, std::string> layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(
        refusal("cannot " + std::string(operation) + " branch " + quoted_text(branch) + " in " +
                quote_escaped(path_to_text_lossy(repo)) + ": " + layout.error()));
  }
  std::expected<FileLock, GitError> lock = lock_working_copy(*layout);
  if (!lock) {
    return std::unexpected(std::move(lock).error());
  }
  return LockedWorkingCopy{std::move(*layout), std::move(*lock)};
}

bool is_cancelled(const GitResult& result) {
  return !result && std::holds_alternative<GitError::Cancelled>(result.error().kind);
}

std::unexpected<GitError> cancelled() {
  return std::unexpected(GitError{GitError::Cancelled{}});
}

// Runs the git steps of one operation with the caller's stop token and observer.
class Steps {
 public:
  explicit Steps(const SyncOptions& options) : options_(options) {}

  [[nodiscard]] GitResult run(std::string_view step, const std::vector<std::string>& args,
                              std::chrono::nanoseconds limit) const {
    return run_git(args, std::nullopt, limit, run_options(step));
  }

  [[nodiscard]] GitRunOptions run_options(std::string_view step) const {
    return GitRunOptions{options_.stop_token, options_.observer ? &options_.observer : nullptr,
                         step};
  }

  [[nodiscard]] bool stop_requested() const { return options_.stop_token.stop_requested(); }
  [[nodiscard]] const SyncTimeLimits& limits() const { return options_.limits; }

 private:
  const SyncOptions& options_;
};

// Undoes the rebase an earlier pull left behind. A rebase still in progress afterwards is a
// failure of the pull: every later pull would find it again.
std::expected<void, GitError> undo_own_rebase(const std::filesystem::path& repo,
                                              const std::filesystem::path& git_dir,
                                              const Steps& steps) {
  const GitResult aborted = steps.run("abort", rebase_abort_command(path_to_text_lossy(repo)),
                                      std::max(steps.limits().rebase_abort, steps.limits().rebase));
  if (is_cancelled(aborted)) {
    return cancelled();
  }
  record_recovered_abort();
  if (!read_rebase_state(git_dir)) {
    remove_own_rebase_mark(git_dir);
    return {};
  }
  // git that could not run says nothing about the rebase.
  if (!aborted && (std::holds_alternative<GitError::SpawnFailed>(aborted.error().kind) ||
                   std::holds_alternative<GitError::Io>(aborted.error().kind))) {
    return std::unexpected(aborted.error());
  }
  std::string why = aborted ? std::string("the rebase is still in progress after git's abort")
                            : "git rebase --abort: " + to_diagnostic_string(aborted.error());
  return std::unexpected(refusal("cannot undo the rebase that an earlier pull left in " +
                                 quote_escaped(path_to_text_lossy(repo)) + ": " + why));
}

// The pull once the working copy is locked and the branch text checked.
std::expected<void, GitError> locked_pull(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const LockedWorkingCopy& locked, const Steps& steps) {
  const std::filesystem::path& git_dir = locked.layout.git_dir;
  const SyncTimeLimits& limits = steps.limits();

  // Every check that can refuse the pull comes before anything that changes the working copy.
  const std::optional<RebaseState> rebase = read_rebase_state(git_dir);
  const bool own_rebase = rebase && is_own_rebase(git_dir, *rebase);
  for (const Operation operation : operations_in_progress(git_dir)) {
    if (operation != Operation::kRebase || !own_rebase) {
      return std::unexpected(refuse_operation_in_progress(operation, repo));
    }
  }
  // Undoing the pull's own rebase puts its branch back: that is what HEAD will name.
  const std::expected<Head, std::string> head =
      own_rebase ? Head{Head::Kind::kRef, rebase->head_name}
                 : read_head(repo, locked.layout, limits.branch_check, steps.run_options("head"));
  if (steps.stop_requested()) {
    return cancelled();
  }
  if (auto error = refuse_other_checkout(branch, repo, head)) {
    return std::unexpected(std::move(*error));
  }
  if (own_rebase) {
    if (auto undone = undo_own_rebase(repo, git_dir, steps); !undone) {
      if (!std::holds_alternative<GitError::Cancelled>(undone.error().kind)) {
        record_outcome(std::unexpected(undone.error()));
      }
      return undone;
    }
  } else {
    // Left by a pull that died before its rebase began or after it ended.
    remove_own_rebase_mark(git_dir);
  }

  const std::string repo_text = path_to_text_lossy(repo);
  // Whether git made a stash entry, found nothing to stash or failed, the pull goes on.
  if (is_cancelled(steps.run("stash", stash_command(repo_text), limits.stash))) {
    return cancelled();
  }
  GitResult fetched = steps.run("fetch", fetch_command(repo_text, branch), limits.fetch);
  if (!fetched) {
    return std::unexpected(std::move(fetched).error());
  }
  // A branch without a commit cannot be rebased; it has no local commits to lose either, so
  // it takes the remote's (git keeps untracked files and staged changes or refuses).
  const GitResult checked =
      steps.run("branch-check", branch_check_command(repo_text, branch), limits.branch_check);
  if (is_cancelled(checked)) {
    return cancelled();
  }
  if (has_no_commit(checked)) {
    GitResult settled =
        steps.run("fast-forward", fast_forward_command(repo_text, branch), limits.rebase);
    if (!is_cancelled(settled)) {
      record_outcome(settled);
    }
    return without_output(std::move(settled));
  }
  // The mark names the commit the rebase starts from, as git's rebase state will.
  const bool marked =
      checked && write_own_rebase_mark(git_dir, RebaseState{"refs/heads/" + std::string(branch),
                                                            std::string(*checked)});
  GitResult settled = steps.run("rebase", rebase_command(repo_text, branch), limits.rebase);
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
  const std::expected<LockedWorkingCopy, GitError> locked = lock("push", branch, repo);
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
  const std::expected<LockedWorkingCopy, GitError> locked = lock("pull", branch, repo);
  if (!locked) {
    return std::unexpected(locked.error());
  }
  return locked_pull(branch, repo, *locked, Steps(options));
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

}  // namespace qel
