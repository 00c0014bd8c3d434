#include "common/sync/rebase/undo.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"

namespace qel {
namespace {

SyncError cannot_keep(const std::string& repo, const GitError& why) {
  return SyncError::Refused{
      SyncError::Refusal::kCannotKeepChanges,
      "the rebase that an earlier pull left in " + quote_escaped(repo) +
          " is not undone, as what was changed in the working copy since cannot be put aside (" +
          to_diagnostic_string(why) +
          "): copy what you changed elsewhere, run \"git rebase --abort\", then sync again"};
}

// The entry's id, or "" when there is none.
std::string stash_top(const GitResult& result) {
  return result ? std::string(trim_unicode_white_space(*result)) : std::string();
}

}  // namespace

std::expected<void, SyncError> keep_changes_before_undo(const std::filesystem::path& repo,
                                                        const Steps& steps, SyncReport* report) {
  const std::string repo_text = path_to_text_lossy(repo);
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo_text});
    return steps.run("keep", args, steps.limits().stash);
  };
  // Every run's failure but the stash entry's absence stops the undo. What git refused is the
  // refusal's; a git that could not run, or ran out of time, says nothing about the changes.
  const auto failed = [&](const GitResult& result) -> std::unexpected<SyncError> {
    if (!std::holds_alternative<GitError::Nonzero>(result.error().kind)) {
      return std::unexpected<SyncError>(result.error());
    }
    return std::unexpected(cannot_keep(repo_text, result.error()));
  };

  const GitResult status = git({"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  if (!status) {
    return failed(status);
  }
  if (status->empty()) {
    return {};
  }
  const GitResult before = git({"rev-parse", "-q", "--verify", "refs/stash"});
  if (is_cancelled(before)) {
    return cancelled();
  }
  // An entry that begins "u " (a renamed file's old name might too: then all is staged first,
  // which keeps as much).
  const bool unmerged =
      status->starts_with("u ") || status->find(std::string_view("\0u ", 3)) != std::string::npos;
  if (unmerged) {
    if (const GitResult added = git({"add", "--all"}); !added) {
      return failed(added);
    }
  }
  const GitResult stashed =
      git({"stash", "push", "--include-untracked", "-m", std::string(kKeptBeforeUndoMessage)});
  if (!stashed) {
    return failed(stashed);
  }
  const GitResult after = git({"rev-parse", "-q", "--verify", "refs/stash"});
  if (is_cancelled(after)) {
    return cancelled();
  }
  if (const std::string entry = stash_top(after);
      report != nullptr && !entry.empty() && entry != stash_top(before)) {
    report->kept_before_undo = entry;
  }
  return {};
}

}  // namespace qel
