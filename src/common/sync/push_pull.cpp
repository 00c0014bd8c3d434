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
#include "common/sync/rebase_recovery.h"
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
                                              const std::filesystem::path& repo) {
  const std::expected<Head, std::string> head = read_head(repo);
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

}  // namespace

std::expected<void, GitError> push_branch(std::string_view branch,
                                          const std::filesystem::path& repo) {
  return push_branch(branch, repo, SyncTimeLimits{});
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo) {
  return pull_branch(branch, repo, SyncTimeLimits{});
}

// Only building texts and argument lists can run out of memory here: run_git and the writers
// of the record never throw it.
std::expected<void, GitError> push_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const SyncTimeLimits& limits) try {
  if (auto error = refuse_branch(branch)) {
    return std::unexpected(std::move(*error));
  }
  const std::string repo_text = path_to_text_lossy(repo);
  GitResult pushed = run_git(push_command(repo_text, branch), std::nullopt, limits.push);
  record_outcome(pushed);
  return without_output(std::move(pushed));
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const SyncTimeLimits& limits) try {
  if (auto error = refuse_branch(branch)) {
    return std::unexpected(std::move(*error));
  }
  recover_interrupted_rebase(repo, limits);
  if (auto error = refuse_other_checkout(branch, repo)) {
    return std::unexpected(std::move(*error));
  }
  const std::string repo_text = path_to_text_lossy(repo);
  // Whether git made a stash entry, found nothing to stash or failed, the pull goes on.
  static_cast<void>(run_git(stash_command(repo_text), std::nullopt, limits.stash));
  GitResult fetched = run_git(fetch_command(repo_text, branch), std::nullopt, limits.fetch);
  if (!fetched) {
    return std::unexpected(std::move(fetched).error());
  }
  // A branch without a commit cannot be rebased; it has no local commits to lose either, so
  // it takes the remote's (git keeps untracked files and staged changes or refuses).
  const bool unborn = has_no_commit(
      run_git(branch_check_command(repo_text, branch), std::nullopt, limits.branch_check));
  GitResult settled =
      run_git(unborn ? fast_forward_command(repo_text, branch) : rebase_command(repo_text, branch),
              std::nullopt, limits.rebase);
  record_outcome(settled);
  return without_output(std::move(settled));
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

}  // namespace qel
