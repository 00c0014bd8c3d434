// Runs the git command-line client once, with a time limit, and classifies what happened.
//
// A run starts "git" from the executable search path with the given arguments (no shell),
// detached from this process's terminal, collects both output streams at once, and returns
// git's standard output as trimmed text when git exits with status 0, else a GitError.
// A watchdog thread per run ends git and everything git started when the limit runs out. On
// POSIX it first asks git's process group to end (SIGTERM), on which git removes its lock
// files (index.lock and the like) and temporary files; only a git that has not exited after
// kTerminationGrace is killed with its group (SIGKILL), which can leave such files behind. So a
// timed-out run leaves the repository as git leaves it when interrupted: no lock file, but a
// rebase or other operation that was cut short stays in progress. The call returns a few
// milliseconds after the limit when git honours the request, and kTerminationGrace later when it
// does not, even when git's children hold its output open. (A helper that left git's process
// group, as a daemon does, is not ended on POSIX; the call stops waiting for it. A helper in the
// group that ignores the request outlives a git that ended in time.) When run_git returns, no
// thread, process, zombie or descriptor of the run remains. Runs share no state and may proceed
// on several threads at once.
//
// Host requirement (POSIX): the host leaves the exit status of git to the runner (no wait() or
// waitpid(-1) that collects every child, SIGCHLD not ignored). A run whose status another waiter
// took ends as Io with qel::process::ProcessErrc::kStatusTaken ("exit status taken by another
// waiter in this process"); the runner never signals a process that is not its git or started
// by it (on Linux 5.3 and later; see common/git/process.h for the limits).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/git/git_error.h"

namespace qel {

// How long git may take to end after it has been asked to at the limit, before it is killed.
// Long enough for git to remove its lock files on a loaded machine, short against any limit.
inline constexpr std::chrono::milliseconds kTerminationGrace{500};

// git's standard output, decoded leniently as UTF-8 and trimmed of Unicode white space; or why
// there is none.
using GitResult = std::expected<std::string, GitError>;

// Runs `git args...` with `input` (when given) on its standard input, else the null device.
// Blocks until git has exited and its output has been collected, or the limit `time_limit` has
// run out (counted from the start of git; it covers writing the input, collecting the output and
// waiting for the exit). Returns:
//   - Io with std::errc::invalid_argument, starting nothing, when the program name or an
//     argument holds a NUL byte: the system would cut the text there, and git would run with
//     arguments nobody gave;
//   - SpawnFailed when git cannot be started (no thread is started then);
//   - Io when collecting output or waiting fails (this wins over Timeout), with
//     ProcessErrc::kStatusTaken when another waiter of this process took git's exit status;
//   - Timeout when the limit ran out, whatever git's exit status;
//   - Nonzero with git's standard error when git exited with another status than 0;
//   - otherwise the trimmed standard output.
// Failures to write the input are ignored. A zero or negative limit times out at once unless
// git has already finished when the watchdog first looks. A timed-out call returns up to
// kTerminationGrace after the limit (see the top of the file).
[[nodiscard]] GitResult run_git(std::span<const std::string> args,
                                std::optional<std::string_view> input,
                                std::chrono::nanoseconds time_limit);

}  // namespace qel
