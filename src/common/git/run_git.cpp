#include "qel/git/run_git.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/process/process.h"
#include "common/git/run_classification.h"
#include "common/git/run_program.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline `limit` after `start`, saturating instead of overflowing for huge limits.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) {
    return start;
  }
  const auto room = Clock::time_point::max() - start;
  return limit < room ? start + std::chrono::duration_cast<Clock::duration>(limit)
                      : Clock::time_point::max();
}

// The watchdog of one run, on a thread of its own: waits until the run has finished or the
// deadline has passed; in the latter case it marks the run timed out first and then stops git.
// Destroyed unfinished (an abandoned run: an exception), it stops git at once instead of
// waiting for the deadline: the jthread's destructor requests a stop, then joins. It must be
// destroyed before the child it watches, so that stop() never races with reap.
class Watchdog {
 public:
  // Starts the thread; throws std::system_error when it cannot be started.
  Watchdog(const process::ChildProcess& child, Clock::time_point deadline)
      : thread_([this, &child, deadline](const std::stop_token& abandoned) {
          std::unique_lock lock(mutex_);
          finished_changed_.wait_until(lock, abandoned, deadline, [this] { return finished_; });
          if (finished_) {
            return;
          }
          timed_out_ = true;  // read only after the join, which orders the two
          lock.unlock();
          child.stop(kTerminationGrace);
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Tells the watchdog that git's output has been collected and its exit seen, joins it, and
  // returns whether the run timed out first.
  bool finish() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_one();
    thread_.join();
    return timed_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any finished_changed_;
  bool finished_ = false;
  bool timed_out_ = false;
  std::jthread thread_;  // last: joined before the members above go
};

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::expected<detail::FinishedRun, std::error_code> collect(process::ChildProcess& child,
                                                            std::optional<std::string_view> input) {
  auto output = child.communicate(input);
  if (!output) {
    return std::unexpected(output.error());
  }
  const auto status = child.wait();
  if (!status) {
    return std::unexpected(status.error());
  }
  return detail::FinishedRun{std::move(output->stdout_bytes), std::move(output->stderr_bytes),
                             *status};
}

GitResult run(const std::string& program, std::span<const std::string> args,
              std::optional<std::string_view> input, std::chrono::nanoseconds time_limit) {
  // The system takes each text up to its first NUL byte: git would run with other arguments.
  if (holds_nul(program) || std::ranges::any_of(args, holds_nul)) {
    return std::unexpected(
        GitError{GitError::Io{std::make_error_code(std::errc::invalid_argument)}});
  }
  auto child = process::spawn({
      .program = program,
      .args = std::vector<std::string>(args.begin(), args.end()),
      .stdin_mode = input ? process::StdinMode::kPipe : process::StdinMode::kNull,
      .output_mode = process::OutputMode::kPipe,
      // Its own session: no controlling terminal to prompt on, and a process group that the
      // watchdog can end as a whole, so that git's helpers cannot hold the pipes open.
      .detached = true,
  });
  if (!child) {
    return std::unexpected(GitError{GitError::SpawnFailed{}});
  }
  // The limit counts from the start of git and covers writing the input.
  const Clock::time_point deadline = deadline_after(Clock::now(), time_limit);

  std::optional<Watchdog> watchdog;
  try {
    watchdog.emplace(*child, deadline);
  } catch (const std::system_error& error) {
    child->stop(kTerminationGrace);
    child->reap();
    return std::unexpected(GitError{GitError::Io{error.code()}});
  }
  auto collected = collect(*child, input);
  const bool timed_out = watchdog->finish();
  watchdog.reset();
  if (!collected) {
    child->stop(kTerminationGrace);  // it may still run: collecting stopped early
  }
  child->reap();
  return detail::classify_run(std::move(collected), timed_out);
}

}  // namespace

GitResult run_program(const std::string& program, std::span<const std::string> args,
                      std::optional<std::string_view> input, std::chrono::nanoseconds time_limit) {
  // Nothing may escape as an exception; the owners above have cleaned up by the time these
  // handlers run.
  try {
    return run(program, args, input, time_limit);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        GitError{GitError::Io{std::make_error_code(std::errc::not_enough_memory)}});
  } catch (const std::system_error& error) {
    return std::unexpected(GitError{GitError::Io{error.code()}});
  }
}

GitResult run_git(std::span<const std::string> args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds time_limit) {
  return run_program("git", args, input, time_limit);
}

}  // namespace qel
