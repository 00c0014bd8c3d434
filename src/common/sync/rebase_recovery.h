// The pull's own rebase, told apart from every other one. A rebase that stops on a conflict, is
// cut short at its time limit, or outlives a host that died stays in progress, and git starts
// no other rebase there; the next pull undoes it. A rebase that a person started (of another
// branch, or an interactive one of the same branch) holds their work and is never touched.
//
// Right before it starts its rebase, a pull writes a mark into the working copy's git directory
// (kOwnRebaseMark) naming the branch and the commit the branch is at. git records the same two
// in its rebase state ("head-name", "orig-head"). A rebase in progress is the pull's own when a
// mark names exactly what the rebase records. The mark lives as long as the rebase: the pull
// removes it when its rebase has ended, and every pull removes a mark that no rebase in
// progress matches (one left by a host that died before its rebase began or after it ended).
// The working-copy lock (sync_lock.h) keeps any other sync from writing or reading a mark
// meanwhile.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/working_copy.h"

namespace qel {

// The mark's file name in the git directory.
inline constexpr std::string_view kOwnRebaseMark = "qel-sync-rebase";

// The mark's text: the branch's full ref and the commit id, a line each.
[[nodiscard]] std::string own_rebase_mark_text(const RebaseState& rebase);

// The mark's text read back: two non-empty lines (a carriage return before a line feed belongs
// to the line end) without control characters, nothing after them. Anything else names
// nothing. Pure.
[[nodiscard]] std::optional<RebaseState> parse_own_rebase_mark(std::string_view text);

// True when `git_dir` holds a mark that names exactly `rebase`: the rebase in progress there is
// a pull's own. A mark that cannot be read names nothing. Never throws but std::bad_alloc.
[[nodiscard]] bool is_own_rebase(const std::filesystem::path& git_dir, const RebaseState& rebase);

// Writes the mark for a rebase of `rebase.head_name` from `rebase.orig_head` into `git_dir`,
// replacing any. Returns false when it cannot be written (the rebase then counts as a
// person's, which is the safe side). Never throws but std::bad_alloc.
[[nodiscard]] bool write_own_rebase_mark(const std::filesystem::path& git_dir,
                                         const RebaseState& rebase);

// Removes the mark from `git_dir`, when there is one. Never throws.
void remove_own_rebase_mark(const std::filesystem::path& git_dir) noexcept;

}  // namespace qel
