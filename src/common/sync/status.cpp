#include "qel/sync/status.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/gate/gate.h"
#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/runner.h"

namespace qel {
namespace {

// The commit id `ref` names, or nothing; from git's files, or asked of git when they cannot
// tell.
std::expected<std::optional<std::string>, GitError> ref_of(const std::string& repo_text,
                                                           const WorkingCopyLayout& layout,
                                                           const Steps& steps,
                                                           const std::string& ref) {
  if (auto read = read_ref(layout, ref)) {
    return std::move(*read);
  }
  GitResult asked = steps.run("status", {"-C", repo_text, "rev-parse", "-q", "--verify", ref},
                              steps.limits().branch_check);
  if (asked) {
    return std::optional<std::string>(std::move(*asked));
  }
  const auto* nonzero = std::get_if<GitError::Nonzero>(&asked.error().kind);
  if (nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty()) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(asked).error());
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::unexpected<GitError> garbled() {
  return std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::bad_message)}});
}

}  // namespace

std::expected<WorkingCopyStatus, SyncError> read_working_copy_status(
    const std::filesystem::path& repo, const SyncOptions& options) {
  const std::string repo_text = path_to_text_lossy(repo);
  const std::expected<WorkingCopyLayout, std::string> layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(
        refusal(SyncError::Refusal::kNotAWorkingCopy,
                "cannot read the status of " + quote_escaped(repo_text) + ": " + layout.error()));
  }
  const Steps steps(options);
  WorkingCopyStatus status{
      .top = repo_text,
      .branch = branch_of(head_after_own_rebase(repo, *layout, options.limits.branch_check,
                                                steps.run_options("status"))),
      .conflict_copies = find_conflict_copies(repo)};
  if (status.branch) {
    auto local = ref_of(repo_text, *layout, steps, "refs/heads/" + *status.branch);
    auto tracking = ref_of(repo_text, *layout, steps, "refs/remotes/origin/" + *status.branch);
    if (!local || !tracking) {
      return std::unexpected(!local ? local.error() : tracking.error());
    }
    if (*tracking && !*local) {
      status.ahead = 0;
    } else if (*tracking && **local == **tracking) {
      status.ahead = 0;
      status.behind = 0;
    } else if (*tracking) {
      GitResult counted = steps.run(
          "status",
          {"-C", repo_text, "rev-list", "--left-right", "--count", **local + "..." + **tracking},
          options.limits.branch_check);
      if (!counted) {
        return std::unexpected(std::move(counted).error());
      }
      const std::size_t tab = counted->find('\t');
      const auto ahead = number(std::string_view(*counted).substr(0, tab));
      const auto behind = tab == std::string::npos
                              ? std::nullopt
                              : number(std::string_view(*counted).substr(tab + 1));
      if (!ahead || !behind) {
        return garbled();
      }
      status.ahead = ahead;
      status.behind = behind;
    }
    if (status.ahead && !status.behind) {
      // A branch without a commit yet: everything on origin is still to come.
      GitResult counted = steps.run("status", {"-C", repo_text, "rev-list", "--count", **tracking},
                                    options.limits.branch_check);
      if (!counted) {
        return std::unexpected(std::move(counted).error());
      }
      status.behind = number(*counted);
      if (!status.behind) {
        return garbled();
      }
    }
  }
  if (auto stash = ref_of(repo_text, *layout, steps, "refs/stash"); !stash) {
    return std::unexpected(stash.error());
  } else if (*stash) {
    GitResult listed = steps.run("status", {"-C", repo_text, "stash", "list", "--format=%gd"},
                                 options.limits.branch_check);
    if (!listed) {
      return std::unexpected(std::move(listed).error());
    }
    if (!listed->empty()) {
      status.stash_entries =
          static_cast<std::uint64_t>(std::count(listed->begin(), listed->end(), '\n')) + 1;
    }
  }
  return status;
}

}  // namespace qel
