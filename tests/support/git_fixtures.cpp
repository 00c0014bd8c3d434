/*
 * Runs git as a child process and turns whatever goes wrong into the end of the test. The public
 * functions build argument lists, and one helper starts git for them and handles start errors; a
 * run that did start comes back with its status for the caller to judge. Plain queries and
 * settings go through git_stdout(), which fails on a non-zero status, while the init, clone and
 * commit steps check the status themselves to give their own message. The caller's source location
 * is handed down through these layers, so a new call has to pass it on too.
 */
#include "support/git_fixtures.h"

#include <cerrno>
#include <expected>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/base/process/process.h"
#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Starts git with `args`, collects both outputs and waits for it.
std::expected<GitRun, std::error_code> run(std::vector<std::string> args) {
  // Standard input is the null device, so a git that tries to read from it gets end of file
  // instead of blocking the test.
  auto completed = process::run({.program = "git",
                                 .args = std::move(args),
                                 .stdin_mode = process::StdinMode::kNull,
                                 .output_mode = process::OutputMode::kPipe,
                                 .detached = false});
  if (!completed) {
    return std::unexpected(completed.error());
  }
  return GitRun{completed->status, std::move(completed->output.stdout_bytes),
                std::move(completed->output.stderr_bytes)};
}

std::string text(std::string_view bytes) {
  return decode_utf8_lossy(bytes);
}

// The path's text for git's command line; the fixtures refuse to guess at one.
std::string path_text(const fs::path& path, std::source_location where) {
  auto result = path_to_text(path);
  // fail_test() ends the test, so the dereference below is reached only when there is a value.
  if (!result) {
    fail_test("path is not valid Unicode: " + quote_escaped(path_to_text_lossy(path)), where);
  }
  return std::move(*result);
}

std::string quoted_path(const fs::path& path) {
  return quote_escaped(path_to_text_lossy(path));
}

std::string list_form(const std::vector<std::string>& args) {
  std::string result = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      result += ", ";
    }
    result += quote_escaped(text(args[i]));
  }
  return result + "]";
}

// Runs git or ends the test with `spawn_message` + ": " + the error.
GitRun run_or_fail(std::vector<std::string> args, std::string_view spawn_message,
                   std::source_location where) {
  auto result = run(std::move(args));
  if (!result) {
    fail_test(std::string(spawn_message) + ": " + error_text(result.error()), where);
  }
  return std::move(*result);
}

// The errno of a failed stream operation, or a generic I/O error when the library left none.
std::error_code stream_error() {
  // Read first, before another library call can change it.
  const int code = errno;
  return code != 0 ? std::error_code(code, std::generic_category())
                   : std::make_error_code(std::io_errc::stream);
}

void fail_file_system(std::string_view what, const fs::path& path, const std::error_code& error,
                      std::source_location where) {
  fail_test(fs::filesystem_error(std::string(what), path, error).what(), where);
}

void write_file(const fs::path& path, std::string_view contents, std::source_location where) {
  // Cleared so that stream_error() cannot report a value left by an earlier call.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // stream state checked below.
    out.close();
  }
  if (!out) {
    fail_file_system("cannot write file", path, stream_error(), where);
  }
}

}  // namespace

GitRun git_output(const fs::path& dir, const std::vector<std::string>& args,
                  std::source_location where) {
  // The -C pair goes first because git accepts it only ahead of the subcommand.
  std::vector<std::string> full{"-C", path_text(dir, where)};
  full.insert(full.end(), args.begin(), args.end());
  return run_or_fail(std::move(full), "git spawn failed", where);
}

void git_ok(const fs::path& dir, const std::vector<std::string>& args, std::source_location where) {
  (void)git_stdout(dir, args, where);
}

std::string git_stdout(const fs::path& dir, const std::vector<std::string>& args,
                       std::source_location where) {
  const GitRun result = git_output(dir, args, where);
  if (result.status != 0) {
    fail_test("git " + list_form(args) + " failed in " + quoted_path(dir) + ": " +
                  text(result.stderr_bytes),
              where);
  }
  // Decoding comes before trimming because the trim works on text: the output "main\n" becomes
  // "main".
  return std::string(trim_unicode_white_space(text(result.stdout_bytes)));
}

std::string current_branch(const fs::path& dir, std::source_location where) {
  return git_stdout(dir, {"symbolic-ref", "--short", "HEAD"}, where);
}

void init_bare_remote(const fs::path& path, std::source_location where) {
  std::error_code error;
  // A directory that already exists is no error here; git init then runs in it.
  fs::create_directories(path, error);
  if (error) {
    fail_file_system("cannot create directories", path, error, where);
  }
  const std::string path_string = path_text(path, where);
  const GitRun first = run_or_fail({"init", "--bare", "--initial-branch=main", path_string},
                                   "git init --bare spawn failed", where);
  // Any non-zero status leads to the second run, not just the one for an unknown option, so the
  // second run decides the outcome whatever the cause was.
  if (first.status == 0) {
    return;
  }
  // An older git does not know the option; its HEAD then keeps git's own default branch.
  const GitRun second =
      run_or_fail({"init", "--bare", path_string}, "git init --bare (no flag) spawn failed", where);
  if (second.status != 0) {
    fail_test("git init --bare failed: " + text(second.stderr_bytes), where);
  }
}

void clone_repo(const fs::path& remote, const fs::path& dest, std::source_location where) {
  // Both paths are converted before git starts, so a bad destination ends the test with nothing
  // cloned.
  std::string remote_string = path_text(remote, where);
  std::string dest_string = path_text(dest, where);
  const GitRun clone = run_or_fail({"clone", std::move(remote_string), std::move(dest_string)},
                                   "git clone spawn failed", where);
  if (clone.status != 0) {
    fail_test("git clone failed: " + text(clone.stderr_bytes), where);
  }
  git_ok(dest, {"config", "user.email", std::string(kTestEmail)}, where);
  git_ok(dest, {"config", "user.name", std::string(kTestUserName)}, where);
}

std::string commit_file(const fs::path& dir, std::string_view name, std::string_view contents,
                        std::string_view message, std::source_location where) {
  // Opening the file does not create directories, so the parent of a nested name has to exist
  // already.
  write_file(dir / path_from_text(name), contents, where);
  git_ok(dir, {"add", std::string(name)}, where);
  // The -c settings hold for this run only and override the configuration, so the commit also
  // works in a repository that clone_repo() did not set up.
  const GitRun commit =
      git_output(dir,
                 {"-c", "user.email=" + std::string(kTestEmail), "-c",
                  "user.name=" + std::string(kTestUserName), "commit", "-m", std::string(message)},
                 where);
  if (commit.status != 0) {
    fail_test("git commit failed in " + quoted_path(dir) + ": " + text(commit.stderr_bytes), where);
  }
  return git_stdout(dir, {"rev-parse", "--short", "HEAD"}, where);
}

}  // namespace qel::test
