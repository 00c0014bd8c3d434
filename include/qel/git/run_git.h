// Runs the git command-line client once, with a time limit, and classifies what happened.
//
// A run starts "git" from the executable search path with the given arguments (no shell),
// detached from this process's terminal, collects both output streams at once, and returns
// git's standard output as trimmed text when git exits with status 0, else a GitError.
// A watchdog thread per run ends git and everything git started when the limit runs out; the
// call then returns about when the limit has run out, even when git's children held its
// output open. (A helper that left git's process group, as a daemon does, is not ended on
// POSIX; the call stops waiting for it.) When run_git returns, no thread, process, zombie or
// descriptor of the run remains. Runs share no state and may proceed on several threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/git/git_error.h"

namespace qel {

// git's standard output, decoded leniently as UTF-8 and trimmed of Unicode white space; or why
// there is none.
using GitResult = std::expected<std::string, GitError>;

// Runs `git args...` with `input` (when given) on its standard input, else the null device.
// Blocks until git has exited and its output has been collected, or the limit `time_limit` has
// run out (counted from the start of git; it covers writing the input, collecting the output and
// waiting for the exit). Returns:
//   - SpawnFailed when git cannot be started (no thread is started then);
//   - Io when collecting output or waiting fails (this wins over Timeout);
//   - Timeout when the limit ran out, whatever git's exit status;
//   - Nonzero with git's standard error when git exited with another status than 0;
//   - otherwise the trimmed standard output.
// Failures to write the input are ignored. A zero or negative limit times out at once unless
// git has already finished when the watchdog first looks.
[[nodiscard]] GitResult run_git(std::span<const std::string> args,
                                std::optional<std::string_view> input,
                                std::chrono::nanoseconds time_limit);

}  // namespace qel
