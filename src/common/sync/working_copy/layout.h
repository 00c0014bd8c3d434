// Reading a working copy's layout from its files, in one place: where its git directory is,
// what HEAD names, and which operation of git's is in progress there. Nothing here starts git,
// except read_head(), through the runner, for a repository whose refs git keeps in a reftable,
// where HEAD's file names no real branch.
//
// The git directory of a working copy <repo> is <repo>/.git when that is a directory. When
// <repo>/.git is a file (a linked working copy made by `git worktree add`, or a submodule), its
// first "gitdir:" line (gitdir_paths) names the git directory; a relative path there is taken
// relative to <repo>, as git takes it. A linked working copy's git directory holds its own
// HEAD, index and rebase state; its file "commondir" names the directory of the shared refs
// and objects, relative to the git directory when relative. A git directory chosen by the
// environment (GIT_DIR) is not seen.
//
// Every file is read through read_git_file, so no read takes more than kMaxGitFileBytes + 1
// bytes, whatever the files hold: they are text anyone with write access may have written.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/working_copy/runner.h"
#include "qel/git/run_git.h"

namespace qel {

// The most bytes of a ".git" file, HEAD or a file of git's rebase state that are read. Each is
// a line or two; a larger file names nothing.
inline constexpr std::size_t kMaxGitFileBytes = 64 * 1024;

// The content of the regular file at `path` (links followed) when it holds at most
// kMaxGitFileBytes bytes; nothing when it is missing, not a regular file, larger, or cannot be
// read. Reads at most kMaxGitFileBytes + 1 bytes, whatever size the file claims. Blocks on the
// open and the read. Never throws but std::bad_alloc (the buffer is kMaxGitFileBytes + 1).
[[nodiscard]] std::optional<std::string> read_git_file(const std::filesystem::path& path);

// The paths named by the "gitdir:" lines of a ".git" file's text, in order. Lines end at a
// line feed (a carriage return before it belongs to the line end). A line names a directory
// when, trimmed of Unicode white space at both ends, it begins with "gitdir:" exactly (lower
// case, nothing between the word and the colon); the rest, trimmed again, is the path text. A
// line whose path text is empty names nothing. Text that is not valid UTF-8 names nothing.
[[nodiscard]] std::vector<std::string> gitdir_paths(std::string_view file_text);

// Where a working copy keeps what git knows of it.
struct WorkingCopyLayout {
  std::filesystem::path git_dir;     // HEAD, the index, the state of a rebase or merge
  std::filesystem::path common_dir;  // refs, objects, configuration: git_dir unless linked
  friend bool operator==(const WorkingCopyLayout&, const WorkingCopyLayout&) = default;
};

// The layout of the working copy whose top is `repo`, or a short text saying why there is
// none: no ".git" in `repo`, a ".git" file that names no git directory (larger than
// kMaxGitFileBytes, unreadable, not UTF-8, no "gitdir:" line), or a git directory named there
// that is not a directory. Blocks on the file system only. Never throws but std::bad_alloc.
[[nodiscard]] std::expected<WorkingCopyLayout, std::string> read_layout(
    const std::filesystem::path& repo);

// What HEAD names: a ref (HEAD is a symbolic ref, e.g. "refs/heads/main", also when that branch
// has no commit yet) or, for a detached HEAD, a commit id.
struct Head {
  enum class Kind { kRef, kDetached };
  Kind kind = Kind::kRef;
  std::string name;  // the ref's full name, or the commit id in hexadecimal
  friend bool operator==(const Head&, const Head&) = default;
};

// Reads the text of a HEAD file as git does: "ref:" followed by optional blanks and the ref's
// name names a ref; 40 or 64 hexadecimal digits name a commit. White space at the end (the line
// feed) is dropped. Anything else, an empty ref name included, is nothing. Pure.
[[nodiscard]] std::optional<Head> parse_head(std::string_view text);

// The ref that a HEAD file names in a repository whose refs live in a reftable: such a HEAD
// file only keeps older gits away and names no real branch.
inline constexpr std::string_view kReftableHeadPlaceholder = "refs/heads/.invalid";

// What HEAD of the runner's working copy, with layout `layout`, names. HEAD is read from its
// file (a symbolic link "HEAD" pointing into "refs/", as old gits made it, names that ref). When
// the file names kReftableHeadPlaceholder, git is asked (`symbolic-ref -q HEAD`, and for a
// detached HEAD `rev-parse -q --verify HEAD`), each run as the step `step` with the branch
// check's limit (a stop request makes the read fail). Fails with
// a short text saying why: a HEAD that is missing, unreadable or malformed, or git's answer
// when it had to be asked. Blocks on the file system and those runs. Never throws but
// std::bad_alloc.
[[nodiscard]] std::expected<Head, std::string> read_head(const WorkingCopyLayout& layout,
                                                         const Steps& steps,
                                                         std::string_view step = "head");

// The commit id that the ref `name` (a full name: "refs/remotes/origin/main", "refs/stash")
// names, read from git's files: the loose ref file in the common directory, else the line of
// "packed-refs" that names it; nothing when neither has it. Fails with a short text when the
// files cannot tell: a repository whose refs live in a reftable, a ref file that holds no
// commit id (a symbolic ref), or a "packed-refs" larger than kMaxGitFileBytes; the caller then
// asks git. Blocks on the file system only. Never throws but std::bad_alloc.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_ref(
    const WorkingCopyLayout& layout, std::string_view name);

// An operation of git's that is in progress in a git directory and waits for a person to finish
// it, as git itself recognises it from the git directory's files.
enum class Operation {
  kRebase,      // "rebase-merge", or "rebase-apply" without "applying"
  kAm,          // "rebase-apply/applying": `git am`
  kMerge,       // "MERGE_HEAD"
  kCherryPick,  // "CHERRY_PICK_HEAD", or "sequencer" whose to-do list picks
  kRevert,      // "REVERT_HEAD", or "sequencer" whose to-do list reverts
  kBisect,      // "BISECT_LOG"
};

// The operations in progress in `git_dir`, in the order of the enumeration, each at most once.
// An entry counts when the file system reports metadata for it (links followed). Blocks on the
// file system. Never throws but std::bad_alloc.
[[nodiscard]] std::vector<Operation> operations_in_progress(const std::filesystem::path& git_dir);

// What a rebase in progress records of itself.
struct RebaseState {
  std::string head_name;  // the branch being rebased ("refs/heads/main"), or "detached HEAD"
  std::string orig_head;  // the commit the branch was at when the rebase began
  friend bool operator==(const RebaseState&, const RebaseState&) = default;
};

// The state of the rebase in progress in `git_dir` ("rebase-merge", else "rebase-apply"
// without "applying"), each value trimmed of white space at its end; nothing when none is in
// progress. A rebase whose files cannot be read gives empty values. Never throws but
// std::bad_alloc.
[[nodiscard]] std::optional<RebaseState> read_rebase_state(const std::filesystem::path& git_dir);

// The prefix of a branch's full ref name.
inline constexpr std::string_view kBranchPrefix = "refs/heads/";

// The branch that `head` names, without "refs/heads/", or why there is none ("HEAD is detached
// at <id>", "HEAD names <ref>, not a branch"): the one rule every operation and the tool use.
[[nodiscard]] std::expected<std::string, std::string> branch_of(
    const std::expected<Head, std::string>& head);

}  // namespace qel
