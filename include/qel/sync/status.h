// What a working copy looks like to a sync, as its refs stand (no fetch): the branch, how far
// it and the remote-tracking branch have gone apart, and the stash entries that pulls (or
// people) left.
//
//   const auto status = qel::read_working_copy_status("/home/me/notes");
//   if (status && status->ahead) {
//     std::cout << *status->ahead << " commits not yet on origin\n";
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qel/git/git_error.h"
#include "qel/sync/sync_options.h"

namespace qel {

struct WorkingCopyStatus {
  // The working copy's top directory, as text (U+FFFD for what is not Unicode).
  std::string top;
  // The branch a sync works on (checked_out_branch in working_copy.h), or why there is none.
  std::expected<std::string, std::string> branch;
  // Commits of the branch not in origin/<branch>, and the other way round; nothing when
  // origin/<branch> does not exist or there is no branch.
  std::optional<std::uint64_t> ahead = std::nullopt;
  std::optional<std::uint64_t> behind = std::nullopt;
  // Entries in git's stash (`git stash list`).
  std::uint64_t stash_entries = 0;
};

// Reads the status of the working copy whose top is `repo`. Runs at most two git commands
// (`rev-list --left-right --count` and `stash list`), each with `options.limits.branch_check`
// and the options' stop token and observer (step "status"); takes no lock and records nothing.
// Errors: Refused (kNotAWorkingCopy) without a readable ".git", else the failing run's error.
[[nodiscard]] std::expected<WorkingCopyStatus, GitError> read_working_copy_status(
    const std::filesystem::path& repo, const SyncOptions& options = {});

}  // namespace qel
