#include "qel/sync/push_pull.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase_recovery.h"
#include "qel/git/run_git.h"
#include "qel/sync/outcome.h"

namespace qel {
namespace {

// git would take such a text for an option, whatever position it stands in.
std::optional<GitError> reject_option_like(std::string_view branch) {
  if (!branch.starts_with('-')) {
    return std::nullopt;
  }
  return GitError{GitError::Nonzero{"invalid branch name \"" + decode_utf8_lossy(branch) +
                                    "\": begins with \"-\""}};
}

std::expected<void, GitError> without_output(const GitResult& result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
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

std::expected<void, GitError> push_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const SyncTimeLimits& limits) {
  if (auto error = reject_option_like(branch)) {
    return std::unexpected(std::move(*error));
  }
  const std::string repo_text = path_to_text_lossy(repo);
  const GitResult pushed = run_git(push_command(repo_text, branch), std::nullopt, limits.push);
  record_outcome(pushed);
  return without_output(pushed);
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const SyncTimeLimits& limits) {
  if (auto error = reject_option_like(branch)) {
    return std::unexpected(std::move(*error));
  }
  recover_interrupted_rebase(repo, limits);
  const std::string repo_text = path_to_text_lossy(repo);
  // Whether git made a stash entry, found nothing to stash or failed, the pull goes on.
  static_cast<void>(run_git(stash_command(repo_text), std::nullopt, limits.stash));
  const GitResult fetched = run_git(fetch_command(repo_text, branch), std::nullopt, limits.fetch);
  if (!fetched) {
    return std::unexpected(fetched.error());
  }
  const GitResult rebased = run_git(rebase_command(repo_text, branch), std::nullopt, limits.rebase);
  record_outcome(rebased);
  return without_output(rebased);
}

}  // namespace qel
