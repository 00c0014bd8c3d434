#include "qel/sync/commit.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/sync_steps.h"
#include "qel/git/run_git.h"

namespace qel {
namespace {

// A commit belongs on a branch: on a detached HEAD nothing would keep it.
std::optional<GitError> refuse_without_branch(const std::filesystem::path& repo,
                                              const std::expected<Head, std::string>& head) {
  const std::string where = quote_escaped(path_to_text_lossy(repo));
  if (!head) {
    return refusal("cannot tell which branch is checked out in " + where + ": " + head.error());
  }
  if (head->kind == Head::Kind::kDetached) {
    return refusal("no branch is checked out in " + where + " (HEAD is detached at " + head->name +
                   "): check one out, then sync again");
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, GitError> commit_local_changes(const std::filesystem::path& repo,
                                                   std::string_view message,
                                                   const SyncOptions& options) {
  if (options.stop_token.stop_requested()) {
    return cancelled();
  }
  const std::expected<LockedWorkingCopy, GitError> locked =
      lock_for("commit the local changes", repo);
  if (!locked) {
    return std::unexpected(locked.error());
  }
  const Steps steps(options);
  const std::expected<CheckedWorkingCopy, GitError> checked = check_working_copy(*locked, steps);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  if (auto error = refuse_without_branch(repo, checked->head)) {
    return std::unexpected(std::move(*error));
  }
  if (auto cleared = clear_own_rebase(*locked, *checked, steps); !cleared) {
    return std::unexpected(cleared.error());
  }

  const std::string repo_text = path_to_text_lossy(repo);
  const auto git = [&](std::string_view step, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo_text});
    return steps.run(step, args, options.limits.commit);
  };

  // Ignored files are not listed; untracked ones are, a directory of them as one entry.
  GitResult status = git("status", {"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (!status) {
    return std::unexpected(std::move(status).error());
  }
  if (status->empty()) {
    return false;
  }
  // What was staged before, to put back when the commit is refused. It also refuses an index
  // with unresolved conflicts, which `add --all` would otherwise settle with the markers in.
  GitResult staged_tree = git("write-tree", {"write-tree"});
  if (!staged_tree) {
    return std::unexpected(std::move(staged_tree).error());
  }
  // --all stages deletions and new files too, in the whole working copy.
  if (GitResult added = git("add", {"add", "--all"}); !added) {
    return std::unexpected(std::move(added).error());
  }
  GitResult committed =
      git("commit", {"commit", "--quiet", "--no-edit", "-m", std::string(message)});
  if (!committed) {
    // git made no commit: leave the index as the person had it, not with everything staged.
    if (std::holds_alternative<GitError::Nonzero>(committed.error().kind)) {
      static_cast<void>(git("read-tree", {"read-tree", *staged_tree}));
    }
    return std::unexpected(std::move(committed).error());
  }
  return true;
}

}  // namespace qel
