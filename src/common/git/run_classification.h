// The pure half of a git run: how the bytes, exit status and time-out flag that a finished run
// left behind become its result. Internal to qel_git; tested from tables without a process.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/git/run_git.h"

namespace qel::detail {

// What collecting a run's output and waiting for its exit yielded.
struct FinishedRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_status = 0;

  friend bool operator==(const FinishedRun&, const FinishedRun&) = default;
};

// Returns `bytes` decoded leniently as UTF-8 (each ill-formed sequence becomes U+FFFD). Takes
// the bytes by value so that well-formed input, the usual case, is moved through uncopied.
[[nodiscard]] std::string decode_lossy(std::string bytes);

// Returns `bytes` decoded as decode_lossy does and trimmed of leading and trailing Unicode
// white space, in place.
[[nodiscard]] std::string decode_and_trim(std::string bytes);

// Why the watchdog stopped git, if it did: the limit ran out, or the caller's stop token asked.
enum class WatchdogVerdict { kNone, kTimedOut, kCancelled };

// Classifies a run for a caller that takes git's output as it is. `collected` is the output and
// exit status, or the error that collecting or waiting gave; `verdict` is the watchdog's, read
// after the watchdog has ended. An error (Io) wins over the verdict (Timeout or Cancelled); the
// verdict wins over the exit status; otherwise the run itself, whatever its status.
[[nodiscard]] std::expected<FinishedRun, GitError> classify_run_bytes(
    std::expected<FinishedRun, std::error_code> collected, WatchdogVerdict verdict);

// Classifies a run for run_git: as classify_run_bytes, and then status 0 gives the decoded,
// trimmed standard output, any other status Nonzero with the decoded, untrimmed standard error.
[[nodiscard]] GitResult classify_run(std::expected<FinishedRun, std::error_code> collected,
                                     WatchdogVerdict verdict);

// How a run ended, for a GitRunReport: by the same rules as classify_run, with every error but
// Timeout and Cancelled as kIoFailed.
[[nodiscard]] GitRunEnd run_end(const std::expected<FinishedRun, std::error_code>& collected,
                                WatchdogVerdict verdict);

// The most a GitRunReport holds of git's standard error.
inline constexpr std::size_t kStderrTailBytes = 4096;

// The end of git's standard error as a GitRunReport shows it: at most `limit` bytes, decoded
// leniently as UTF-8 and without URL passwords (strip_url_passwords). When the whole does not
// fit, the tail starts at a line start, or, in a last line longer than `limit`, after a white
// space or quote, so that it never begins inside a URL whose password would then go unseen;
// with neither in the last `limit` bytes it is empty.
[[nodiscard]] std::string stderr_tail(std::string_view stderr_bytes,
                                      std::size_t limit = kStderrTailBytes);

}  // namespace qel::detail
