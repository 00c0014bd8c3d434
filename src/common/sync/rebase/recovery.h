// The pull's own rebase, told apart from every other one. A rebase that is cut short at its time
// limit or cancelled, or outlives a host that died (also while the pull settled a conflict it
// stopped on), stays in progress, and git starts no other rebase there; the next pull undoes it.
// A rebase that a person started (of another branch, or any rebase of the same branch once they
// undid the pull's) holds their work and is never touched.
//
// What names the pull's rebase, in two stages:
//   - Right before it starts its rebase, a pull writes a mark into the working copy's git
//     directory (kOwnRebaseMark) naming the branch and the commit the branch is at; git records
//     the same two in its rebase state ("head-name", "orig-head"). Until the pull learns that its
//     rebase stopped, a rebase matches this mark when it records exactly those two and the
//     strategy option "theirs" ("strategy_opts", with or without its dashes), which the pull always
//     gives. In that window git itself is working (or was stopped or killed while it was), so no
//     person can have undone it and started another: a second rebase cannot start while one is in
//     progress.
//   - As soon as its rebase stops on a conflict, the pull claims it: it writes a random token
//     into git's rebase state directory (kOwnRebaseToken in "rebase-merge") and then the same
//     token into the mark. git makes that directory when a rebase starts and removes it with
//     everything in it when the rebase ends or is aborted, so the token lives exactly as long as
//     this one rebase. From then on, only a rebase whose directory holds the mark's token is the
//     pull's own: a person who aborts it and starts any rebase of their own, even the very same
//     command line, gets a new directory without the token. (Written in this order, a pull that
//     dies in between leaves a token the mark does not name yet, which the first stage still
//     matches.)
// The mark lives as long as its rebase: the pull removes it when its rebase has ended, and every
// sync removes a mark that the rebase in progress does not match, or when none is in progress,
// before it does anything else (own_rebase_in_progress). The working-copy lock (gate/lock.h)
// keeps any other sync from writing or reading a mark meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/working_copy/layout.h"

namespace qel {

// The mark's file name in the git directory.
inline constexpr std::string_view kOwnRebaseMark = "qel-sync-rebase";
// The token's file name in git's rebase state directory ("rebase-merge").
inline constexpr std::string_view kOwnRebaseToken = "qel-sync-rebase";

// What a mark names.
struct OwnRebaseMark {
  RebaseState rebase;  // the branch's full ref and the commit it was at
  std::string token;   // empty until the pull claimed its stopped rebase
  friend bool operator==(const OwnRebaseMark&, const OwnRebaseMark&) = default;
};

// The mark's text: the branch's full ref, the commit id and, once claimed, the token, a line
// each.
[[nodiscard]] std::string own_rebase_mark_text(const OwnRebaseMark& mark);

// The mark's text read back: two or three non-empty lines (a carriage return before a line feed
// belongs to the line end) without control characters, nothing after them. Anything else names
// nothing. Pure.
[[nodiscard]] std::optional<OwnRebaseMark> parse_own_rebase_mark(std::string_view text);

// True when `git_dir` holds a mark that names `rebase` (the rebase in progress there) as above:
// it is a pull's own. A mark or a rebase state that cannot be read names nothing. Never throws
// but std::bad_alloc.
[[nodiscard]] bool is_own_rebase(const std::filesystem::path& git_dir, const RebaseState& rebase);

// is_own_rebase for the rebase in progress (`rebase`, as read_rebase_state found it, or
// nothing); when it is not the pull's own, removes the mark, whose rebase is gone. Never throws
// but std::bad_alloc.
[[nodiscard]] bool own_rebase_in_progress(const std::filesystem::path& git_dir,
                                          const std::optional<RebaseState>& rebase);

// Writes the mark for a rebase of `rebase.head_name` from `rebase.orig_head` into `git_dir`,
// without a token, replacing any. Returns false when it cannot be written (the rebase then
// counts as a person's, which is the safe side). Never throws but std::bad_alloc.
[[nodiscard]] bool write_own_rebase_mark(const std::filesystem::path& git_dir,
                                         const RebaseState& rebase);

// Claims the rebase in progress in `git_dir` for the mark there, once the pull's rebase has
// stopped: writes a new random token into git's rebase state directory, then into the mark.
// Returns false, changing nothing more, when there is no mark without a token, no
// "rebase-merge" directory, or a write fails. Never throws but std::bad_alloc.
[[nodiscard]] bool claim_own_rebase(const std::filesystem::path& git_dir);

// Removes the mark from `git_dir`, when there is one. Never throws.
void remove_own_rebase_mark(const std::filesystem::path& git_dir) noexcept;

// What HEAD of the working copy names, or will name once the rebase a pull of this library left
// in progress there is undone (that rebase's branch): read_head (working_copy/layout.h)
// otherwise.
[[nodiscard]] std::expected<Head, std::string> head_after_own_rebase(
    const WorkingCopyLayout& layout, const Steps& steps, std::string_view step = "head");

}  // namespace qel
