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
//   sync/pull/push: unless --if-due finds the retry back-off still running, finds the top of
//     the working copy that holds the directory (-C, else the current one) and its branch
//     (checked_out_branch: pull and sync need the checked-out one, since the rebase moves it;
//     push takes any local branch), then:
//     push: push_branch;
//     pull: with --commit, commit_local_changes first (a refusal ends the run, status 9), then
//       pull_branch;
//     sync: as pull, then push_branch; a push that origin rejected because its branch moved
//       (is_push_race) gets one more pull_branch and push_branch.
//     After a pull that moved refs/stash, a line on `err` names the stash entry. The library
//     records the pulls' and pushes' outcomes in the settings file.
//   status: loads the record and prints it in words, or as stored with --json; with -C also the
//     working copy (branch, ahead/behind origin/<branch> as the refs stand, stash entries).
// Writes no file itself, and runs no git but the library's operations and local queries of the
// refs, each with a limit of 30 s. With --verbose every git run is one line on `err` (cli.h's
// git_run_line). A stop requested through `stop` (main() does so on SIGINT and SIGTERM, or
// Ctrl+C and Ctrl+Break on Windows) stops the running git gracefully and runs nothing more:
// one line on `err`, exit status 130. A FatalError (no home directory) becomes exit status 7
// with its message; other exceptions (std::bad_alloc) pass through.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                      std::stop_token stop = {});

}  // namespace qel::cli
