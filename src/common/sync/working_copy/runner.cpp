#include "common/sync/working_copy/runner.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/rebase/undo.h"
#include "common/sync/working_copy/commands.h"
#include "common/sync/working_copy/layout.h"

namespace qel {

std::string quoted_text(std::string_view bytes) {
  return quote_escaped(decode_utf8_lossy(bytes));
}

std::string quoted_paths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += (text.empty() ? "" : ", ") + quoted_text(path);
  }
  return text;
}

bool is_nonzero(const GitResult& result) {
  return !result && std::holds_alternative<GitError::Nonzero>(result.error().kind);
}

bool is_cancelled(const GitResult& result) {
  return !result && std::holds_alternative<GitError::Cancelled>(result.error().kind);
}

bool is_cancelled(const SyncError& error) {
  const GitError* git = git_error(error);
  return git != nullptr && std::holds_alternative<GitError::Cancelled>(git->kind);
}

std::unexpected<GitError> cancelled() {
  return std::unexpected(GitError{GitError::Cancelled{}});
}

GitResult Steps::run(std::string_view step, const std::vector<std::string>& args,
                     std::chrono::nanoseconds limit) const {
  return run_git(args, std::nullopt, limit, run_options(step));
}

GitResult Steps::run_to_end(std::string_view step, const std::vector<std::string>& args,
                            std::chrono::nanoseconds limit) const {
  GitRunOptions options = run_options(step);
  options.stop_token = {};
  return run_git(args, std::nullopt, limit, options);
}

GitRunOptions Steps::run_options(std::string_view step) const {
  return GitRunOptions{options_->stop_token, options_->observer ? &options_->observer : nullptr,
                       step};
}

std::expected<void, SyncError> undo_own_rebase(const std::filesystem::path& repo,
                                               const std::filesystem::path& git_dir,
                                               const Steps& steps, const RecordTarget& target) {
  // What was changed since the rebase stopped is kept first (rebase/undo.h).
  if (auto kept = keep_changes_before_undo(repo, steps, steps.report()); !kept) {
    return kept;
  }
  const GitResult aborted = steps.run("abort", rebase_abort_command(path_to_text_lossy(repo)),
                                      std::max(steps.limits().rebase_abort, steps.limits().rebase));
  if (is_cancelled(aborted)) {
    return cancelled();
  }
  record_recovered_abort_to(target);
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
  // git's abort failed: a failure of the operation, recorded as one, not a refusal.
  return std::unexpected(
      GitError{GitError::Nonzero{"cannot undo the rebase that an earlier pull left in " +
                                 quote_escaped(path_to_text_lossy(repo)) + ": " + why}});
}

}  // namespace qel
