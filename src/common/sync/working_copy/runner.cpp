/*
 * Runs git steps for one working copy and sorts their outcomes. The run functions of Steps share
 * one path: they note the step's name, put "-C" and the repository in front of the arguments, and
 * pass the caller's stop token and observer along. They differ in the input, environment and stop
 * token they hand over and in the form of the result. The free functions quote bytes for messages
 * and tell a stopped run from one that git ended with a failure.
 */
#include "common/sync/working_copy/runner.h"

#include <optional>
#include <utility>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"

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
  // The error may be read only when there is no value, so `!result` has to come first.
  return !result && std::holds_alternative<GitError::Nonzero>(result.error().kind);
}

bool is_cancelled(const GitResult& result) {
  return !result && std::holds_alternative<GitError::Cancelled>(result.error().kind);
}

bool is_cancelled(const SyncError& error) {
  // The pointer is null for a sync error that carries no git error, and such an error is not a
  // cancellation.
  const GitError* git = git_error(error);
  return git != nullptr && std::holds_alternative<GitError::Cancelled>(git->kind);
}

std::unexpected<GitError> cancelled() {
  return std::unexpected(GitError{GitError::Cancelled{}});
}

// Keeps the address of `options`, not a copy, but copies `repo`, so the path passed in may be a
// temporary.
Steps::Steps(const SyncOptions& options, const std::filesystem::path& repo)
    : options_(&options), repo_(repo), repo_text_(path_to_text_lossy(repo)) {}

std::vector<std::string> Steps::in_repo(const std::vector<std::string>& args) const {
  std::vector<std::string> line{"-C", repo_text_};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

GitResult Steps::run(std::string_view step, const std::vector<std::string>& args,
                     std::chrono::nanoseconds limit) const {
  // Set before the run, so that last_step() names this step even when the run fails.
  last_step_ = step;
  return run_git(in_repo(args), std::nullopt, limit, run_options(step));
}

GitResult Steps::run_with_input(std::string_view step, const std::vector<std::string>& args,
                                std::string_view input, std::chrono::nanoseconds limit) const {
  last_step_ = step;
  return run_git(in_repo(args), input, limit, run_options(step));
}

GitResult Steps::run_to_end(std::string_view step, const std::vector<std::string>& args,
                            std::chrono::nanoseconds limit) const {
  last_step_ = step;
  GitRunOptions options = run_options(step);
  // A default stop token has no stop state and never reports a request. Only this call's copy of
  // the options changes; later steps still see the caller's token.
  options.stop_token = {};
  return run_git(in_repo(args), std::nullopt, limit, options);
}

std::expected<detail::FinishedRun, GitError> Steps::run_bytes(
    std::string_view step, const std::vector<std::string>& args,
    std::optional<std::string_view> input, std::span<const std::string> environment,
    std::chrono::nanoseconds limit) const {
  last_step_ = step;
  return run_git_bytes(in_repo(args), input, limit, run_options(step), environment);
}

GitRunOptions Steps::run_options(std::string_view step) const {
  // An empty observer is passed as null. Otherwise the pointer leads into the caller's options,
  // and `step` may be a view too, so use the result only within the call that made it.
  return GitRunOptions{options_->stop_token, options_->observer ? &options_->observer : nullptr,
                       step};
}

}  // namespace qel
