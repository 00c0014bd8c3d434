// Real git repositories for tests: a bare repository as the remote, clones of it with a test
// identity, single-file commits, and plain git queries and pushes.
//
// The fixtures start the "git" found on the executable search path directly through the
// process seam (standard input from the null device, both outputs captured, no time limit, the
// test process's own working directory and environment), never through the sync library's
// runner. Every call blocks until each git it started has exited. They keep no state.
//
// Failures never come back as values: every failure ends the running test through fail_test()
// (support/test_failure.h) with the message given at each function, so callers
// must run inside run_test_body(). In messages a path or text appears in quoted form
// (quote_escaped of its text) and an argument list in list form: ["a", "b"], each argument in
// quoted form. A start error appears as `<category>:<value> "<message>"`. git's standard error
// in a message is its whole text, decoded leniently as UTF-8 and not trimmed.
//
// Paths are given to git as their text; a path that is not valid Unicode ends the test with
// "path is not valid Unicode: " and its quoted lossy text, instead of being converted.
//
// The failure location shown by GoogleTest is the caller's line (`where`).
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_files.h"  // read_text and path_exists, for the checks

namespace qel::test {

// The identity of every clone and of every commit made by commit_file(). The domain is
// reserved for invalid addresses, so nothing can ever be delivered to it.
inline constexpr std::string_view kTestEmail = "qel-test@example.invalid";
inline constexpr std::string_view kTestUserName = "qel-test";

// What one git run left behind: its exit status (128 + signal number for a signal on POSIX)
// and both outputs as raw bytes.
struct GitRun {
  int status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `git -C <dir> args...` and returns the run without looking at its status. When git
// cannot be started, or its output or exit cannot be collected, ends the test with
// "git spawn failed: " and the error.
[[nodiscard]] GitRun git_output(const std::filesystem::path& dir,
                                const std::vector<std::string>& args,
                                std::source_location where = std::source_location::current());

// As git_output(); on a non-zero status ends the test with
// "git " + args in list form + " failed in " + dir in quoted form + ": " + standard error.
void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args,
            std::source_location where = std::source_location::current());

// As git_ok(), and returns standard output as text without Unicode white space at both ends.
[[nodiscard]] std::string git_stdout(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args,
                                     std::source_location where = std::source_location::current());

// The branch checked out in the working copy `dir` (`symbolic-ref --short HEAD`), also in a
// clone that has no commits yet.
[[nodiscard]] std::string current_branch(
    const std::filesystem::path& dir, std::source_location where = std::source_location::current());

// Creates `path` with its missing parents and makes it a bare repository whose HEAD names
// "main". A git that rejects "--initial-branch" gets a second `init --bare` without it, and the
// HEAD then names git's own default branch. Ends the test with the file-system error when the
// directory cannot be created; "git init --bare spawn failed: " / "git init --bare (no flag)
// spawn failed: " and the error when either git cannot be started; "git init --bare failed: "
// and the second run's standard error when that run fails (the first run's output is dropped).
void init_bare_remote(const std::filesystem::path& path,
                      std::source_location where = std::source_location::current());

// Clones `remote` into `dest` and stores the test identity in the clone's configuration, so that
// commits git makes there later (a rebase's) carry it. Ends the test with
// "git clone spawn failed: " and the error, or "git clone failed: " and standard error; the
// configuration runs fail as git_ok() does.
void clone_repo(const std::filesystem::path& remote, const std::filesystem::path& dest,
                std::source_location where = std::source_location::current());

// Writes `contents` unchanged (no line-ending conversion) to `dir` / `name`, creating or
// truncating it, adds it and commits it with `message` and the test identity given on git's
// command line. Returns the new commit's short id. Ends the test with the file-system error when
// the write fails, as git_ok() when adding fails, with "git commit failed in " + dir in quoted
// form + ": " + standard error when the commit fails (nothing to commit included).
[[nodiscard]] std::string commit_file(const std::filesystem::path& dir, std::string_view name,
                                      std::string_view contents, std::string_view message,
                                      std::source_location where = std::source_location::current());

}  // namespace qel::test
