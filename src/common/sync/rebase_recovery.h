// Recovery from a rebase that an earlier pull left behind (stopped on a conflict or cut
// short). git marks a rebase in progress with an entry "rebase-merge" or "rebase-apply" in the
// git directory and refuses to start another one there; a pull therefore first looks for such
// a mark and, when it finds one, has git abort that rebase and counts the abort.
//
// The git directory is <repo>/.git, or, when ".git" is a file (a linked working copy made by
// `git worktree add`, or a submodule), the directories named by its "gitdir:" lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/sync_commands.h"

namespace qel {

// Looks for "rebase-merge", then "rebase-apply", in <repo>/.git, and then always asks
// linked_gitdir_rebase_in_progress(repo). When either found a mark, runs
// `git -C <repo> rebase --abort` (repo as text, U+FFFD for what is not Unicode) with
// `limits.rebase_abort` (5 s by default), ignores its result entirely, and calls
// record_recovered_abort() whether or not the abort succeeded: at most one abort and one count
// per call, however many marks there are. Otherwise runs nothing and records nothing.
// An entry of any kind counts as a mark as long as its metadata can be read (links followed).
// Never fails towards its caller and never throws (home_dir()'s FatalError passes through; when
// memory runs out before the abort, nothing is done). Blocks on the file system, the abort run
// and the settings file.
void recover_interrupted_rebase(const std::filesystem::path& repo);
void recover_interrupted_rebase(const std::filesystem::path& repo, const SyncTimeLimits& limits);

// True when <repo>/.git is a regular file (links followed) of at most kMaxGitFileBytes
// (working_copy.h) holding valid UTF-8, and one of the directories named by its "gitdir:" lines
// (in order; see gitdir_paths) holds "rebase-merge" or "rebase-apply". A named path is used as
// written: a relative one is resolved against the current directory, not against `repo`. False
// in every other case: read errors, a larger file (only its first kMaxGitFileBytes + 1 bytes
// are read) and running out of memory included. Never throws.
[[nodiscard]] bool linked_gitdir_rebase_in_progress(const std::filesystem::path& repo);

// The paths named by the "gitdir:" lines of a ".git" file's text, in order. Lines end at a
// line feed (a carriage return before it belongs to the line end). A line names a directory
// when, trimmed of Unicode white space at both ends, it begins with "gitdir:" exactly (lower
// case, nothing between the word and the colon); the rest, trimmed again, is the path text. A
// line whose path text is empty names nothing. Text that is not valid UTF-8 names nothing.
[[nodiscard]] std::vector<std::string> gitdir_paths(std::string_view file_text);

}  // namespace qel
