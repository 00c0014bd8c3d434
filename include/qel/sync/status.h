// What a working copy looks like to a sync, as its refs stand (no fetch): the branch, how far
// it and the remote-tracking branch have gone apart, the stash entries that pulls (or people)
// left, and the conflict copies in its tree that nobody has dealt with yet.
//
//   const auto status = qel::read_working_copy_status("/home/me/notes");
//   if (status && status->ahead) {
//     std::cout << *status->ahead << " commits not yet on origin\n";
//   }
//   for (const std::string& copy : qel::find_conflict_copies("/home/me/notes")) {
//     std::cout << "the other side's version is in " << copy << '\n';
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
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
  // The conflict copies in the working tree, as find_conflict_copies lists them.
  std::vector<std::string> conflict_copies{};
};

// Reads the status of the working copy whose top is `repo`. Runs at most two git commands
// (`rev-list --left-right --count` and `stash list`), each with `options.limits.branch_check`
// and the options' stop token and observer (step "status"), and walks the working tree for its
// conflict copies; takes no lock and records nothing. Errors: Refused (kNotAWorkingCopy)
// without a readable ".git", else the failing run's error.
[[nodiscard]] std::expected<WorkingCopyStatus, SyncError> read_working_copy_status(
    const std::filesystem::path& repo, const SyncOptions& options = {});

// The conflict copies in the working tree whose top is `repo`: the files (and directories that
// are not empty, copies of a directory the other side had) whose names have the shape of the
// copies a sync makes when both sides changed what cannot be merged (e.g.
// "notes/todo (conflict laptop 2027-01-04 101530).md", "settings.json.conflict-laptop-
// 20270104-101530"), relative to the top with "/" between parts, sorted by their bytes. Found
// in the tree, not asked of git, so deleting a copy (or renaming it) is how a person closes it;
// a copy git ignores counts too. Skips every directory named ".git" and follows no symbolic
// link; a directory that cannot be read is skipped. Runs no git and takes no lock; blocks on
// reading the directories. Throws nothing but std::bad_alloc.
[[nodiscard]] std::vector<std::string> find_conflict_copies(const std::filesystem::path& repo);

}  // namespace qel
