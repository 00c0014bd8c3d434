#include "qel/sync/status.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/gate/gate.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/settlement/conflict_copies.h"
#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/refs.h"
#include "common/sync/working_copy/runner.h"

namespace qel {

std::expected<WorkingCopyStatus, SyncError> read_working_copy_status(
    const std::filesystem::path& repo, const SyncOptions& options) {
  const std::string repo_text = path_to_text_lossy(repo);
  const std::expected<WorkingCopyLayout, std::string> layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(
        refusal(SyncError::Refusal::kNotAWorkingCopy,
                "cannot read the status of " + quote_escaped(repo_text) + ": " + layout.error()));
  }
  const Steps steps(options, repo);
  WorkingCopyStatus status{.top = repo_text,
                           .branch = branch_of(head_after_own_rebase(*layout, steps, "status")),
                           .conflict_copies = find_conflict_copies(repo)};
  if (status.branch) {
    auto local = ref_id(steps, *layout, "refs/heads/" + *status.branch, "status");
    auto tracking = ref_id(steps, *layout, "refs/remotes/origin/" + *status.branch, "status");
    if (!local || !tracking) {
      return std::unexpected(!local ? local.error() : tracking.error());
    }
    if (*tracking && !*local) {
      status.ahead = 0;
    } else if (*tracking && **local == **tracking) {
      status.ahead = 0;
      status.behind = 0;
    } else if (*tracking) {
      GitResult counted =
          steps.run("status", {"rev-list", "--left-right", "--count", **local + "..." + **tracking},
                    options.limits.branch_check);
      if (!counted) {
        return std::unexpected(std::move(counted).error());
      }
      const std::size_t tab = counted->find('\t');
      const auto ahead = parse_count(std::string_view(*counted).substr(0, tab));
      const auto behind = tab == std::string::npos
                              ? std::nullopt
                              : parse_count(std::string_view(*counted).substr(tab + 1));
      if (!ahead || !behind) {
        return garbled_output();
      }
      status.ahead = ahead;
      status.behind = behind;
    }
    if (status.ahead && !status.behind) {
      // A branch without a commit yet: everything on origin is still to come.
      GitResult counted =
          steps.run("status", {"rev-list", "--count", **tracking}, options.limits.branch_check);
      if (!counted) {
        return std::unexpected(std::move(counted).error());
      }
      status.behind = parse_count(*counted);
      if (!status.behind) {
        return garbled_output();
      }
    }
  }
  if (auto stash = ref_id(steps, *layout, "refs/stash", "status"); !stash) {
    return std::unexpected(stash.error());
  } else if (*stash) {
    GitResult listed =
        steps.run("status", {"stash", "list", "--format=%gd"}, options.limits.branch_check);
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

std::vector<std::string> find_conflict_copies(const std::filesystem::path& repo) {
  std::vector<std::string> copies;
  // Each directory still to read, with its path relative to the top as it is reported ("a/b/").
  std::vector<std::pair<std::filesystem::path, std::string>> directories;
  directories.emplace_back(repo, std::string());
  while (!directories.empty()) {
    const auto [directory, prefix] = std::move(directories.back());
    directories.pop_back();
    std::error_code error;
    // A directory that cannot be read (permissions, removed meanwhile) holds no copy we can see.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = path_to_text_lossy(it->path().filename());
      std::error_code type_error;
      // Not followed: a symbolic link to a directory is a file of the tree, as git sees it.
      const bool is_directory =
          it->symlink_status(type_error).type() == std::filesystem::file_type::directory;
      if (!is_conflict_copy(name)) {
        if (is_directory && name != ".git") {
          directories.emplace_back(it->path(), prefix + name + "/");
        }
        continue;
      }
      // A directory that is a copy (of a directory the other side had where a file is here) is
      // one copy, whatever it holds; an empty one is none, as git keeps no empty directory.
      std::error_code empty_error;
      if (!is_directory || !std::filesystem::is_empty(it->path(), empty_error)) {
        copies.push_back(prefix + name);
      }
    }
  }
  std::ranges::sort(copies);
  return copies;
}

}  // namespace qel
