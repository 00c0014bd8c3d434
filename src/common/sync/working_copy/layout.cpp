/*
 * Works out a working copy's state from the files git keeps there. read_layout comes first: it
 * follows ".git", and "commondir" where there is one, to the two directories that the other
 * readers take. read_head and read_ref then look up HEAD and a ref's commit, while
 * operations_in_progress and read_rebase_state probe the git directory for the entries that git
 * leaves during an unfinished operation. File contents come in through read_git_file, which turns
 * trouble into an empty optional, and each caller decides whether that is an error or a default.
 * git itself is run in just one case, through the caller's Steps, when HEAD holds the reftable
 * placeholder.
 */
#include "common/sync/working_copy/layout.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "qel/git/run_git.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitdirPrefix = "gitdir:";
constexpr std::string_view kRefPrefix = "ref:";

// git's isspace: the C locale's white space.
bool is_blank(char c) {
  // Spelled out instead of calling std::isspace, so the answer does not depend on the locale and a
  // negative char (a byte of 0x80 or above) is simply not blank.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// "Exists" means the file system reports metadata for it; an entry it cannot examine does not
// count.
bool entry_exists(const fs::path& path) {
  // The overload with an error code returns false on failure where the other would throw. It
  // follows links, so a dangling link does not exist here.
  std::error_code error;
  return fs::exists(path, error);
}

// One line of a git state file, or "" when it cannot be read.
std::string state_value(const fs::path& file) {
  const std::optional<std::string> text = read_git_file(file);
  // A missing file and a blank one give the same "", so a caller cannot tell them apart.
  return text ? std::string(trim_end(*text)) : std::string();
}

// The directory named by a path from one of git's files: relative paths are relative to `base`.
fs::path resolve(const fs::path& base, std::string_view text) {
  // The join is not normalised: base "/w" with "../r/.git" gives "/w/../r/.git", which the file
  // system resolves on use.
  const fs::path named = path_from_text(text);
  return named.is_relative() ? base / named : named;
}

std::expected<fs::path, std::string> git_dir_of(const fs::path& repo) {
  const fs::path dot_git = repo / ".git";
  std::error_code error;
  // The error code needs no check of its own: on failure the status is neither a directory nor a
  // regular file, so both tests below fail and the function reports that there is no ".git".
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
  // When the file has several "gitdir:" lines, the first one with a path wins.
  fs::path git_dir = resolve(repo, paths.front());
  if (!fs::is_directory(git_dir, error)) {
    return std::unexpected("the git directory that the \".git\" file names is not a directory");
  }
  return git_dir;
}

// Asks git what HEAD names, where its file cannot tell.
std::expected<Head, std::string> ask_git_for_head(const Steps& steps, std::string_view step) {
  // Two questions at most: symbolic-ref answers when HEAD names a ref, and rev-parse is asked for
  // the commit only after symbolic-ref failed in the way that means a detached HEAD.
  const auto limit = steps.limits().branch_check;
  GitResult ref = steps.run(step, {"symbolic-ref", "-q", "HEAD"}, limit);
  if (ref) {
    if (ref->empty()) {
      return std::unexpected("git names no ref for HEAD");
    }
    return Head{Head::Kind::kRef, std::move(*ref)};
  }
  // A time-out, a stop request or a git that did not start is not Nonzero, so the pointer is null
  // and the failure is reported instead of being taken for a detached HEAD.
  const auto* nonzero = std::get_if<GitError::Nonzero>(&ref.error().kind);
  // symbolic-ref -q fails silently for a detached HEAD.
  if (nonzero == nullptr || !trim_unicode_white_space(nonzero->stderr_text).empty()) {
    return std::unexpected("git cannot tell what HEAD names: " + to_diagnostic_string(ref.error()));
  }
  GitResult id = steps.run(step, {"rev-parse", "-q", "--verify", "HEAD"}, limit);
  if (!id) {
    return std::unexpected("git cannot tell what HEAD names: " + to_diagnostic_string(id.error()));
  }
  std::optional<Head> parsed = parse_head(*id);
  // parse_head also accepts "ref:" text, so the kind is checked as well: only a bare commit id is
  // an answer here.
  if (!parsed || parsed->kind != Head::Kind::kDetached) {
    return std::unexpected("git names no commit for HEAD");
  }
  return std::move(*parsed);
}

// Whether a cherry-pick or revert sequence is in progress, from its to-do list's first command.
Operation sequencer_operation(const fs::path& git_dir) {
  // Cherry-pick is the fallback: a to-do list that is missing, unreadable, empty or starts with
  // another word counts as one. The caller has already seen the "sequencer" directory.
  const std::optional<std::string> todo = read_git_file(git_dir / "sequencer" / "todo");
  if (todo) {
    std::string_view text(*todo);
    while (!text.empty() && is_blank(text.front())) {
      text.remove_prefix(1);
    }
    if (text.starts_with("revert")) {
      return Operation::kRevert;
    }
  }
  return Operation::kCherryPick;
}

}  // namespace

std::optional<std::string> read_git_file(const fs::path& path) {
  std::error_code error;
  // Checked before the open because opening something like a named pipe could block until another
  // process writes to it.
  if (!fs::is_regular_file(path, error)) {
    return std::nullopt;
  }
  // A read error sets badbit; the stream does not throw it, as no exceptions are enabled.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The one extra byte tells a file of exactly the limit from a larger one: 65536 bytes are
  // accepted, while a read that yields 65537 is refused, without asking for the file's size.
  std::string text(kMaxGitFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case here, so only badbit counts as a failure.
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

std::vector<std::string> gitdir_paths(std::string_view file_text) {
  std::vector<std::string> paths;
  if (!is_valid_utf8(file_text)) {
    return paths;
  }
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    // A carriage return before the line feed is white space, so trimming drops it.
    const std::string_view line = trim_unicode_white_space(file_text.substr(0, end));
    // A last line without a line feed leaves `end` at npos; the rest must then become empty, as
    // npos + 1 would wrap to 0 and the loop would never end.
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    if (!line.starts_with(kGitdirPrefix)) {
      continue;
    }
    const std::string_view path = trim_unicode_white_space(line.substr(kGitdirPrefix.size()));
    if (!path.empty()) {
      paths.emplace_back(path);
    }
  }
  return paths;
}

std::expected<WorkingCopyLayout, std::string> read_layout(const fs::path& repo) {
  std::expected<fs::path, std::string> git_dir = git_dir_of(repo);
  if (!git_dir) {
    return std::unexpected(std::move(git_dir).error());
  }
  // Both directories start out the same; common_dir changes only when "commondir" holds usable
  // text. An unreadable, blank or non-UTF-8 "commondir" is no error and leaves git_dir in place.
  WorkingCopyLayout layout{*git_dir, *git_dir};
  if (const std::optional<std::string> common = read_git_file(*git_dir / "commondir")) {
    const std::string_view text = trim_end(*common);
    if (!text.empty() && is_valid_utf8(text)) {
      layout.common_dir = resolve(*git_dir, text);
    }
  }
  return layout;
}

std::optional<Head> parse_head(std::string_view text) {
  text = trim_end(text);
  // Tested before the digits, so "ref: refs/heads/main" becomes the ref "refs/heads/main". The
  // name is not checked further than being non-empty.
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
  // 40 digits are a SHA-1 id and 64 a SHA-256 id; an abbreviated id is refused, and so is empty
  // text, which passes the digit loop but not the size test.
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

std::expected<Head, std::string> read_head(const WorkingCopyLayout& layout, const Steps& steps,
                                           std::string_view step) {
  const fs::path head = layout.git_dir / "HEAD";
  std::error_code error;
  // The link must be looked at before the file is read: read_git_file follows links and would
  // return the commit id stored in the branch's file, making a branch look like a detached HEAD.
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
  if (parsed->kind == Head::Kind::kRef && parsed->name == kReftableHeadPlaceholder) {
    return ask_git_for_head(steps, step);
  }
  return std::move(*parsed);
}

std::expected<std::optional<std::string>, std::string> read_ref(const WorkingCopyLayout& layout,
                                                                std::string_view name) {
  const auto is_commit_id = [](std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(), is_hex_digit);
  };
  // Comes first because in such a repository the absence of a loose or packed file says nothing
  // about whether the ref exists.
  if (entry_exists(layout.common_dir / "reftable")) {
    return std::unexpected("the refs live in a reftable");
  }
  const fs::path loose = layout.common_dir / path_from_text(name);
  // The loose file goes before "packed-refs" because git updates a ref by writing it, which can
  // leave an older id in the packed line. An entry that holds no id is an error rather than a
  // reason to fall back to that line.
  if (entry_exists(loose)) {
    const std::optional<std::string> text = read_git_file(loose);
    const std::string_view id = text ? trim_end(*text) : std::string_view();
    if (!is_commit_id(id)) {
      return std::unexpected("the ref file holds no commit id");
    }
    return std::optional<std::string>(std::string(id));
  }
  const fs::path packed = layout.common_dir / "packed-refs";
  if (!entry_exists(packed)) {
    return std::optional<std::string>();
  }
  const std::optional<std::string> text = read_git_file(packed);
  if (!text) {
    return std::unexpected("\"packed-refs\" cannot be read");
  }
  // "<id> <name>" lines; "#" starts the header, "^" a peeled tag's line.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = trim_end(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t blank = line.find(' ');
    // The whole rest of the line must equal the name, so looking for "refs/heads/a" does not match
    // "refs/heads/ab". Header and "^" lines need no test of their own, as they fail this one.
    if (blank != std::string_view::npos && line.substr(blank + 1) == name &&
        is_commit_id(line.substr(0, blank))) {
      return std::optional<std::string>(std::string(line.substr(0, blank)));
    }
  }
  return std::optional<std::string>();
}

std::vector<Operation> operations_in_progress(const fs::path& git_dir) {
  std::vector<Operation> found;
  const fs::path apply = git_dir / "rebase-apply";
  const bool apply_exists = entry_exists(apply);
  // "rebase-apply" is shared by `git am` and one form of rebase, and "applying" tells them apart:
  // with it alone the result is kAm, without it kRebase. A "rebase-merge" directory counts as a
  // rebase in either case.
  const bool am = apply_exists && entry_exists(apply / "applying");
  if (entry_exists(git_dir / "rebase-merge") || (apply_exists && !am)) {
    found.push_back(Operation::kRebase);
  }
  if (am) {
    found.push_back(Operation::kAm);
  }
  if (entry_exists(git_dir / "MERGE_HEAD")) {
    found.push_back(Operation::kMerge);
  }
  const bool sequencer = entry_exists(git_dir / "sequencer");
  // "sequencer" is considered besides the two HEAD files because a sequence of several commits can
  // be unfinished while neither of them exists. Where both signs point to the same operation, the
  // joined conditions still add it once.
  const bool sequence_reverts = sequencer && sequencer_operation(git_dir) == Operation::kRevert;
  if (entry_exists(git_dir / "CHERRY_PICK_HEAD") || (sequencer && !sequence_reverts)) {
    found.push_back(Operation::kCherryPick);
  }
  if (entry_exists(git_dir / "REVERT_HEAD") || sequence_reverts) {
    found.push_back(Operation::kRevert);
  }
  if (entry_exists(git_dir / "BISECT_LOG")) {
    found.push_back(Operation::kBisect);
  }
  return found;
}

std::optional<RebaseState> read_rebase_state(const fs::path& git_dir) {
  // The same order and "applying" test as in operations_in_progress, so a `git am` is not mistaken
  // for a rebase.
  fs::path dir = git_dir / "rebase-merge";
  if (!entry_exists(dir)) {
    dir = git_dir / "rebase-apply";
    if (!entry_exists(dir) || entry_exists(dir / "applying")) {
      return std::nullopt;
    }
  }
  return RebaseState{state_value(dir / "head-name"), state_value(dir / "orig-head")};
}

std::expected<std::string, std::string> branch_of(const std::expected<Head, std::string>& head) {
  if (!head) {
    return std::unexpected(head.error());
  }
  if (head->kind == Head::Kind::kDetached) {
    return std::unexpected("HEAD is detached at " + head->name);
  }
  if (!head->name.starts_with(kBranchPrefix)) {
    return std::unexpected("HEAD names " + head->name + ", not a branch");
  }
  // Drops the 11 characters of the prefix: "refs/heads/topic/a" gives "topic/a", with the inner
  // slash kept.
  return head->name.substr(kBranchPrefix.size());
}

}  // namespace qel
