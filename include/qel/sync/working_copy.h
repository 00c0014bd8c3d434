// What a host can ask of a working copy without starting git: where its top is and which
// branch is checked out, read the same way the sync operations read them.
//
//   const auto top = qel::find_working_copy(std::filesystem::current_path());
//   if (top) {
//     const auto branch = qel::checked_out_branch(*top);  // e.g. "main"
//   }
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qel {

// The top of the working copy that holds `dir`: `dir` itself or the nearest directory above it
// that holds a ".git" entry (a directory, or a file naming the git directory as in a linked
// working copy). Fails with a short text when there is none up to the root of the file system.
// `dir` is made absolute first (against the current directory). Reads the file system only.
// Never throws but std::bad_alloc.
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_working_copy(
    const std::filesystem::path& dir);

// The branch checked out in the working copy `repo` (its top), without "refs/heads/": what
// pull_branch takes. Read from the git directory's HEAD file as the sync operations read it;
// while a rebase that a pull left behind is in progress (HEAD detached), the branch of that
// rebase, which the next sync undoes.
// Fails with a short text saying why: no ".git" in `repo`, a HEAD that cannot be read, a
// detached HEAD ("HEAD is detached at <commit id>") or one that names no branch. Never throws
// but std::bad_alloc.
[[nodiscard]] std::expected<std::string, std::string> checked_out_branch(
    const std::filesystem::path& repo);

}  // namespace qel
