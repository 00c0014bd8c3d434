// Runs the git command-line client once, with a time limit, and classifies what happened.
//
//   const std::vector<std::string> args = {"-C", repo, "rev-parse", "HEAD"};
//   std::stop_source stop;  // stop.request_stop() from another thread cancels the run
//   const qel::GitRunObserver log = [](const qel::GitRunReport& run) { /* show it */ };
//   const qel::GitResult head = qel::run_git(args, std::nullopt, std::chrono::seconds(30),
//                                            {.stop_token = stop.get_token(), .observer = &log,
//                                             .step = "head"});
//   if (head) { use(*head); } else { report(qel::to_diagnostic_string(head.error())); }
//
// A run starts "git" from the executable search path with the given arguments (no shell),
// detached from this process's terminal, collects both output streams at once, and returns
// git's standard output as trimmed text when git exits with status 0, else a GitError.
// A watchdog thread per run ends git and everything git started when the limit runs out or the
// caller asks it to stop. On POSIX it first asks git's process group to end (SIGTERM), on which
// git removes its lock files (index.lock and the like) and temporary files; only a git that has
// not exited after kTerminationGrace is killed with its group (SIGKILL), which can leave such
// files behind. On Windows git's tree gets Ctrl+C first, with the same grace period. So a
// stopped run leaves the repository as git leaves it when interrupted: no lock file, but a
// rebase or other operation that was cut short stays in progress. The call returns a few
// milliseconds after the limit or the stop request when git honours the request, and
// kTerminationGrace later when it does not, even when git's children hold its output open. (A
// helper that left git's process group, as a daemon does, is not ended on POSIX; the call stops
// waiting for it. A helper in the group that ignores the request outlives a git that ended in
// time.) When run_git returns, no thread, process, zombie or descriptor of the run remains.
// Runs share no state and may proceed on several threads at once.
//
// git ends with the process that runs it. On Linux the system sends git SIGTERM when the thread
// that started it ends; run_git starts git from the calling thread and returns only once git has
// been reaped, so that thread outlives every run, and what ends it early is the death of the
// whole process (a kill, the out-of-memory killer, a crash). git then removes its lock files and
// ends as at the limit, without the grace period's SIGKILL: a git that ignores SIGTERM runs on,
// and git's own helpers end as git ends them. On Windows git's job object ends its tree (without
// Ctrl+C) when the process goes.
//
// Host requirement (POSIX): the host leaves the exit status of git to the runner (no wait() or
// waitpid(-1) that collects every child, SIGCHLD not ignored). A run whose status another waiter
// took ends as Io with an error that compares equal to std::errc::no_child_process, with the
// message "exit status taken by another waiter in this process". Even then the runner never
// signals a process that is not its git or started by it (on Linux 5.3 and later, which hold
// git by a pidfd).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "qel/git/git_error.h"

namespace qel {

// How long git may take to end after it has been asked to at the limit, or at a stop request,
// before it is killed. Long enough for git to remove its lock files on a loaded machine, short
// against any limit.
inline constexpr std::chrono::milliseconds kTerminationGrace{500};

// git's standard output, decoded leniently as UTF-8 and trimmed of Unicode white space; or why
// there is none.
using GitResult = std::expected<std::string, GitError>;

// How a run ended, as a GitRunReport tells it.
enum class GitRunEnd {
  kExited,      // git exited by itself and its status was collected (Nonzero or a result)
  kTimedOut,    // the limit ran out (Timeout)
  kCancelled,   // a stop was requested, during the run or before it (Cancelled)
  kNotStarted,  // git could not be started (SpawnFailed), or an argument held a NUL byte
  kIoFailed,    // collecting the output or the exit status failed (Io)
};

// What an observer learns of one run. Every view points into the runner's own copies, which
// live only as long as the observer's call: copy what you keep.
struct GitRunReport {
  std::span<const std::string> args;  // the arguments after "git" as run, URL passwords removed
  std::string_view step;              // the step name from GitRunOptions
  std::chrono::nanoseconds duration;  // wall time of the run
  GitRunEnd end;
  int exit_status;               // git's exit status when end == kExited, else -1
  std::string_view stderr_tail;  // the end of git's standard error (at most 4 KiB), URL
                                 // passwords removed
};

// Called once after a run; see GitRunOptions::observer.
using GitRunObserver = std::function<void(const GitRunReport&)>;

// What a caller may add to a run besides its arguments, input and limit. The defaults cost
// nothing.
struct GitRunOptions {
  // A stop request cancels the run: git is stopped as at the time limit and the call returns
  // Cancelled. See run_git.
  std::stop_token stop_token{};
  // When set (and not empty), called exactly once per run_git call, on the calling thread, after
  // git has been reaped, whatever the outcome: a run refused before the start (kNotStarted, or
  // kCancelled with duration 0 and exit status -1 when the stop was requested before the call)
  // included. A password in a URL (`scheme://user:password@host`) never reaches it: the
  // arguments and git's standard error are handed on as `scheme://user@host`. An exception it
  // throws is caught and dropped: run_git never throws, and its result is the same with or
  // without an observer. The pointee must outlive the call.
  const GitRunObserver* observer = nullptr;
  // The name of the step this run belongs to, handed to the observer as it is.
  std::string_view step = "git";
};

// Runs `git args...` with `input` (when given) on its standard input, else the null device.
// Blocks until git has exited and its output has been collected, or the limit `time_limit` has
// run out (counted from the start of git; it covers writing the input, collecting the output and
// waiting for the exit), or a stop has been requested through `options.stop_token`. Returns:
//   - Io with std::errc::invalid_argument, starting nothing, when an argument holds a NUL byte:
//     the system would cut the text there, and git would run with arguments nobody gave;
//   - Cancelled, starting nothing, when a stop was requested before the call;
//   - SpawnFailed when git cannot be started (no thread is started then);
//   - Io when collecting output or waiting fails (this wins over Timeout and Cancelled), with
//     an error equal to std::errc::no_child_process when another waiter of this process took
//     git's exit status;
//   - Timeout when the limit ran out, Cancelled when a stop was requested during the run,
//     whatever git's exit status. When both happen, the one the watchdog saw first when it
//     acted wins; a stop requested once git has finished leaves the result as it is;
//   - Nonzero with git's standard error when git exited with another status than 0;
//   - otherwise the trimmed standard output.
// Failures to write the input are ignored. A zero or negative limit times out at once unless
// git has already finished when the watchdog first looks. A timed-out or cancelled call returns
// up to kTerminationGrace after the limit or the request (see the top of the file). Never
// throws; a failure to allocate memory is Io with std::errc::not_enough_memory.
[[nodiscard]] GitResult run_git(std::span<const std::string> args,
                                std::optional<std::string_view> input,
                                std::chrono::nanoseconds time_limit,
                                const GitRunOptions& options = {});

}  // namespace qel
