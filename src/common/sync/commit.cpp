#include "qel/sync/commit.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "qel/git/run_git.h"

namespace qel {

std::expected<bool, GitError> commit_local_changes(const std::filesystem::path& repo,
                                                   std::string_view message,
                                                   std::chrono::nanoseconds time_limit) {
  const std::string repo_text = path_to_text_lossy(repo);
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo_text});
    return run_git(args, std::nullopt, time_limit);
  };

  // Ignored files are not listed; untracked ones are, a directory of them as one entry.
  GitResult status = git({"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (!status) {
    return std::unexpected(std::move(status).error());
  }
  if (status->empty()) {
    return false;
  }
  // What was staged before, to put back when the commit is refused. It also refuses an index
  // with unresolved conflicts, which `add --all` would otherwise settle with the markers in.
  GitResult staged_tree = git({"write-tree"});
  if (!staged_tree) {
    return std::unexpected(std::move(staged_tree).error());
  }
  // --all stages deletions and new files too, in the whole working copy.
  if (GitResult added = git({"add", "--all"}); !added) {
    return std::unexpected(std::move(added).error());
  }
  GitResult committed = git({"commit", "--quiet", "--no-edit", "-m", std::string(message)});
  if (!committed) {
    // git made no commit: leave the index as the person had it, not with everything staged.
    if (std::holds_alternative<GitError::Nonzero>(committed.error().kind)) {
      static_cast<void>(git({"read-tree", *staged_tree}));
    }
    return std::unexpected(std::move(committed).error());
  }
  return true;
}

}  // namespace qel
