// Reading a working copy's git layout from its files, without starting git: the small files
// that name the git directory and what is checked out (".git" as a file, HEAD).
//
// The git directory of a working copy <repo> is <repo>/.git when that is a directory, or the
// directory named by the first "gitdir:" line (gitdir_paths, rebase_recovery.h) of <repo>/.git
// when that is a file, as in a linked working copy (`git worktree add`) or a submodule; a
// relative path there is taken relative to <repo>, as git takes it. Limits: a repository that
// keeps its refs in the "reftable" format has a HEAD file that names no real branch; and a
// git directory chosen by the environment (GIT_DIR) is not seen.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The most bytes of a ".git" file or of HEAD that are read. Either is one short line; a larger
// file names nothing.
inline constexpr std::size_t kMaxGitFileBytes = 64 * 1024;

// The content of the regular file at `path` (links followed) when it holds at most
// kMaxGitFileBytes bytes; nothing when it is missing, not a regular file, larger, or cannot be
// read. Reads at most kMaxGitFileBytes + 1 bytes, whatever size the file claims. Blocks on the
// open and the read. Never throws but std::bad_alloc (the buffer is kMaxGitFileBytes + 1).
[[nodiscard]] std::optional<std::string> read_git_file(const std::filesystem::path& path);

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

// What HEAD of the working copy's git directory names. HEAD is read from its file (a symbolic
// link "HEAD" pointing into "refs/", as old gits made it, names that ref). Fails with a short
// text saying why: no ".git" in `repo`, a ".git" file that names no git directory (larger than
// kMaxGitFileBytes, unreadable, not UTF-8, no "gitdir:" line), or a HEAD that is missing,
// unreadable or malformed. Blocks on the file system only. Never throws but std::bad_alloc.
[[nodiscard]] std::expected<Head, std::string> read_head(const std::filesystem::path& repo);

}  // namespace qel
