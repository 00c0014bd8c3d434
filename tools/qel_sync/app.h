// The qel-sync tool as a function: main() hands it the command line and the standard streams.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace qel::cli {

// Runs the command line `args` (the arguments after the program name, UTF-8) and returns the
// exit status (cli.h's ExitStatus). Results go to `out`; every error is one line on `err`
// saying what went wrong and what to do.
//   push/pull: unless --if-due finds the retry back-off still running, checks with git that
//     the directory is a working copy, takes the branch (for pull it must be the checked-out
//     one, since the rebase moves the checked-out branch; push takes any local branch), and
//     runs push_branch or pull_branch, which record the outcome in the settings file.
//   status: loads the record and prints it in words, or as stored with --json.
// Writes no file itself: the record is written by push_branch and pull_branch only. Blocks on
// git: two runs of at most 30 s to read the working copy, then the operation's own limits.
// A FatalError (no home directory) becomes exit status 7 with its message; other exceptions
// (std::bad_alloc) pass through.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace qel::cli
