/*
 * Finds a working copy's git directory and reads what its HEAD names, from files alone. read_head
 * asks git_dir_of for the directory, takes the target of a symbolic link as the ref, and otherwise
 * hands the size-limited text from read_git_file to parse_head. Failures come back as short texts
 * that a caller can build into its own message.
 */
#include "common/sync/working_copy.h"

#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/rebase_recovery.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefPrefix = "ref:";

// git's isspace: the C locale's white space.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The git directory of the working copy, or why there is none.
std::expected<fs::path, std::string> git_dir_of(const fs::path& repo) {
  const fs::path dot_git = repo / ".git";
  std::error_code error;
  // The error code needs no test: a failed status is neither a directory nor a regular file, so it
  // ends in the refusal below.
  const fs::file_status status = fs::status(dot_git, error);
  if (fs::is_directory(status)) {
    return dot_git;
  }
  if (!fs::is_regular_file(status)) {
    return std::unexpected("no \".git\" in the working copy");
  }
  const std::optional<std::string> text = read_git_file(dot_git);
  if (!text) {
    return std::unexpected("the \".git\" file cannot be read or is larger than " +
                           std::to_string(kMaxGitFileBytes) + " bytes");
  }
  const std::vector<std::string> paths = gitdir_paths(*text);
  if (paths.empty()) {
    return std::unexpected("the \".git\" file names no git directory");
  }
  const fs::path named = path_from_text(paths.front());
  // In /w/a, "gitdir: ../m/.git/worktrees/a" gives /w/a/../m/.git/worktrees/a.
  return named.is_relative() ? repo / named : named;
}

}  // namespace

std::optional<std::string> read_git_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return std::nullopt;
  }
  // A read error sets badbit; the stream does not throw it, as no exceptions are enabled.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The one extra byte tells a full file from one that is too large: 65536 bytes pass, while 65537
  // read means refusal.
  std::string text(kMaxGitFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means a read error.
  if (in.bad()) {
    return std::nullopt;
  }
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxGitFileBytes) {
    return std::nullopt;
  }
  text.resize(got);
  return text;
}

std::optional<Head> parse_head(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  if (text.starts_with(kRefPrefix)) {
    text.remove_prefix(kRefPrefix.size());
    while (!text.empty() && is_blank(text.front())) {
      text.remove_prefix(1);
    }
    if (text.empty()) {
      return std::nullopt;
    }
    return Head{Head::Kind::kRef, std::string(text)};
  }
  // Empty text passes the digit loop and is refused by this length test.
  const bool object_id_size = text.size() == 40 || text.size() == 64;
  for (const char c : text) {
    if (!is_hex_digit(c)) {
      return std::nullopt;
    }
  }
  if (!object_id_size) {
    return std::nullopt;
  }
  return Head{Head::Kind::kDetached, std::string(text)};
}

std::expected<Head, std::string> read_head(const fs::path& repo) {
  const auto git_dir = git_dir_of(repo);
  if (!git_dir) {
    return std::unexpected(git_dir.error());
  }
  const fs::path head = *git_dir / "HEAD";
  std::error_code error;
  // Must come before read_git_file, which follows links: it would read the commit id in the
  // branch's file and report a detached HEAD.
  if (fs::is_symlink(fs::symlink_status(head, error))) {
    const fs::path target = fs::read_symlink(head, error);
    std::string target_text = path_to_text_lossy(target);
    if (error || !target_text.starts_with("refs/")) {
      return std::unexpected("HEAD is a symbolic link that names no ref");
    }
    return Head{Head::Kind::kRef, std::move(target_text)};
  }
  const std::optional<std::string> text = read_git_file(head);
  if (!text) {
    return std::unexpected("HEAD of the git directory cannot be read");
  }
  std::optional<Head> parsed = parse_head(*text);
  if (!parsed) {
    return std::unexpected("HEAD names neither a ref nor a commit");
  }
  return std::move(*parsed);
}

}  // namespace qel
