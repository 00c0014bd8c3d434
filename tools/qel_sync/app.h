// The qel-sync tool as a function: main() hands it the command line and the standard streams.
#pragma once

#include <ostream>
#include <span>
#include <stop_token>
#include <string>

namespace qel::cli {

// Runs the command line `args` (the arguments after the program name, UTF-8) and returns the
// exit status (cli.h's ExitStatus). Results go to `out`; every error is one line on `err`
// saying what went wrong and what to do.
//   --complete <word>...: the completion of the last word (cli_completion.h) on `out`, status 0.
//   sync/pull/push: unless --if-due finds the retry back-off still running, finds the top of
//     the working copy that holds the directory (-C, else the current one) and makes one call
//     of the library's sync_branch (sync.h), which decides the branch, commits (--commit),
//     pulls, pushes and retries. What it reports is printed: a line on `err` for a stash entry
//     the pull made and for each conflict it settled, then one line on `out`.
//   status: loads the record and prints it in words, or as stored with --json; with -C also the
//     working copy (read_working_copy_status in status.h).
// Writes no file itself and runs no git but through the library. With --verbose every git run
// is one line on `err` (cli.h's git_run_line). A stop requested through `stop` (main() does so
// on SIGINT and SIGTERM, or Ctrl+C and Ctrl+Break on Windows) stops the running git gracefully
// and runs nothing more: one line on `err`, exit status 130. A FatalError (no home directory)
// becomes exit status 7 with its message; other exceptions (std::bad_alloc) pass through.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                      std::stop_token stop = {});

}  // namespace qel::cli
