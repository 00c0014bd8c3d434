// The pure half of a git run: how the bytes, exit status and time-out flag that a finished run
// left behind become its result. Internal to qel_git; tested from tables without a process.
#pragma once

#include <string>
#include <system_error>

#include "qel/git/run_git.h"

namespace qel::detail {

// What collecting a run's output and waiting for its exit yielded.
struct FinishedRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_status = 0;
};

// Returns `bytes` decoded leniently as UTF-8 (each ill-formed sequence becomes U+FFFD). Takes
// the bytes by value so that well-formed input, the usual case, is moved through uncopied.
[[nodiscard]] std::string decode_lossy(std::string bytes);

// Returns `bytes` decoded as decode_lossy does and trimmed of leading and trailing Unicode
// white space, in place.
[[nodiscard]] std::string decode_and_trim(std::string bytes);

// Classifies a run. `collected` is the output and exit status, or the error that collecting or
// waiting gave; `timed_out` is the watchdog's flag, read after the watchdog has ended.
// An error wins over the flag; the flag wins over the exit status; status 0 gives the decoded,
// trimmed standard output, any other status Nonzero with the decoded, untrimmed standard error.
[[nodiscard]] GitResult classify_run(std::expected<FinishedRun, std::error_code> collected,
                                     bool timed_out);

}  // namespace qel::detail
