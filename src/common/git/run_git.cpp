#include "qel/git/run_git.h"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/process/child_environment.h"
#include "common/base/process/process.h"
#include "common/git/run_classification.h"
#include "common/git/run_program.h"
#include "common/git/url_secrets.h"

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

// The watchdog of one run, on a thread of its own: waits until the run has finished, the
// deadline has passed or the caller's stop token asks for a stop; in the latter two cases it
// records why (the one it sees when it wakes: a stop request wins over a deadline that has
// passed by then) and then stops git. A stop request wakes it through a stop_callback, so
// nothing polls. Destroyed unfinished (an abandoned run: an exception), it stops git at once
// instead of waiting: the jthread's destructor requests a stop of its own token, then joins. It
// must be destroyed before the child it watches, so that stop() never races with reap.
class Watchdog {
 public:
  // Starts the thread; throws std::system_error when it cannot be started.
  Watchdog(const process::ChildProcess& child, Clock::time_point deadline,
           const std::stop_token& cancel)
      : thread_([this, &child, deadline](const std::stop_token& abandoned) {
          std::unique_lock lock(mutex_);
          changed_.wait_until(lock, abandoned, deadline,
                              [this] { return finished_ || cancel_requested_; });
          if (finished_) {
            return;
          }
          // Read only after the join, which orders the two.
          verdict_ = cancel_requested_ ? detail::WatchdogVerdict::kCancelled
                                       : detail::WatchdogVerdict::kTimedOut;
          lock.unlock();
          child.stop(kTerminationGrace);
        }),
        // Registered after the thread has started; runs at once when a stop was requested
        // meanwhile.
        cancel_callback_(cancel, Wake{this}) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Tells the watchdog that git's output has been collected and its exit seen, joins it, and
  // returns why it stopped git, if it did.
  detail::WatchdogVerdict finish() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_one();
    thread_.join();
    return verdict_;
  }

 private:
  // The stop callback: runs on the thread that requests the stop.
  struct Wake {
    Watchdog* watchdog;
    void operator()() const noexcept {
      {
        const std::lock_guard lock(watchdog->mutex_);
        watchdog->cancel_requested_ = true;
      }
      watchdog->changed_.notify_one();
    }
  };

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool finished_ = false;
  bool cancel_requested_ = false;
  detail::WatchdogVerdict verdict_ = detail::WatchdogVerdict::kNone;
  std::jthread thread_;  // after the members above: joined before they go
  // Last, so it goes first: its destructor waits for a callback that runs at that moment on
  // another thread, which uses the members above.
  std::stop_callback<Wake> cancel_callback_;
};

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// What one call asks for; the references are the caller's arguments.
struct Request {
  const std::string& program;
  std::span<const std::string> args;
  std::span<const std::string> environment;  // "NAME=value", added to git's
  std::optional<std::string_view> input;
  std::chrono::nanoseconds time_limit;
  const std::stop_token& cancel;
};

// What an observer is told besides the arguments, step and duration; filled only for a call
// that has an observer.
struct RunRecord {
  bool started = false;  // false: refused before anything started (a duration of 0)
  GitRunEnd end = GitRunEnd::kNotStarted;
  int exit_status = -1;
  std::string stderr_tail;
};

// How a run that git was started for ended: what collecting its output and exit status gave,
// and why the watchdog stopped it, if it did. The caller's classification makes the result.
struct Ended {
  std::expected<detail::FinishedRun, std::error_code> collected;
  detail::WatchdogVerdict verdict = detail::WatchdogVerdict::kNone;
};

// The signature of detail::classify_run and detail::classify_run_bytes.
template <class Result>
using Classify = Result (*)(std::expected<detail::FinishedRun, std::error_code>,
                            detail::WatchdogVerdict);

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

// The run itself, up to git's reap; the error of a run that was refused, or failed, before git
// could run to its end. `record` is null when nobody observes the run.
std::expected<Ended, GitError> execute(const Request& request, RunRecord* record) {
  // The system takes each text up to its first NUL byte: git would run with other arguments, or
  // with variables nobody gave. An entry must also name a variable.
  if (holds_nul(request.program) || std::ranges::any_of(request.args, holds_nul) ||
      !std::ranges::all_of(request.environment, process::is_environment_entry)) {
    return std::unexpected(
        GitError{GitError::Io{std::make_error_code(std::errc::invalid_argument)}});
  }
  if (request.cancel.stop_requested()) {
    if (record != nullptr) {
      record->end = GitRunEnd::kCancelled;
    }
    return std::unexpected(GitError{GitError::Cancelled{}});
  }
  if (record != nullptr) {
    record->started = true;
  }
  auto child = process::spawn({
      .program = request.program,
      .args = std::vector<std::string>(request.args.begin(), request.args.end()),
      .stdin_mode = request.input ? process::StdinMode::kPipe : process::StdinMode::kNull,
      .output_mode = process::OutputMode::kPipe,
      // Its own session: no controlling terminal to prompt on, and a process group that the
      // watchdog can end as a whole, so that git's helpers cannot hold the pipes open.
      .detached = true,
      // git must not run on unsupervised when this process dies. This thread outlives git: it
      // reaps git before execute() returns.
      .end_with_parent = true,
      .environment =
          std::vector<std::string>(request.environment.begin(), request.environment.end()),
  });
  if (!child) {
    return std::unexpected(GitError{GitError::SpawnFailed{}});
  }
  // The limit counts from the start of git and covers writing the input.
  const Clock::time_point deadline = deadline_after(Clock::now(), request.time_limit);

  std::optional<Watchdog> watchdog;
  try {
    watchdog.emplace(*child, deadline, request.cancel);
  } catch (const std::system_error& error) {
    child->stop(kTerminationGrace);
    child->reap();
    if (record != nullptr) {
      record->end = GitRunEnd::kIoFailed;
    }
    return std::unexpected(GitError{GitError::Io{error.code()}});
  }
  Ended ended{collect(*child, request.input)};
  ended.verdict = watchdog->finish();
  watchdog.reset();
  if (!ended.collected) {
    child->stop(kTerminationGrace);  // it may still run: collecting stopped early
  }
  child->reap();
  if (record != nullptr) {
    record->end = detail::run_end(ended.collected, ended.verdict);
    if (ended.collected) {
      if (record->end == GitRunEnd::kExited) {
        record->exit_status = ended.collected->exit_status;
      }
      try {
        record->stderr_tail = detail::stderr_tail(ended.collected->stderr_bytes);
      } catch (const std::bad_alloc&) {
        // The report goes without it; the result must not depend on the observer.
      }
    }
  }
  return ended;
}

// The run and its classification. Nothing may escape as an exception; the owners in execute()
// have cleaned up by the time these handlers run.
template <class Result>
Result run_guarded(const Request& request, Classify<Result> classify, RunRecord* record) {
  std::error_code error;
  try {
    auto ended = execute(request, record);
    if (!ended) {
      return std::unexpected(std::move(ended.error()));
    }
    return classify(std::move(ended->collected), ended->verdict);
  } catch (const std::bad_alloc&) {
    error = std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::system_error& caught) {
    error = caught.code();
  }
  if (record != nullptr) {
    record->end = GitRunEnd::kIoFailed;
    record->exit_status = -1;
  }
  return std::unexpected(GitError{GitError::Io{error}});
}

// Hands the report of a finished run to `observer`. Never throws: what the observer throws is
// dropped, and when memory for the cleaned-up arguments runs out, it gets none of them rather
// than no call.
void tell(const GitRunObserver& observer, std::span<const std::string> args, std::string_view step,
          std::chrono::nanoseconds duration, const RunRecord& record) noexcept {
  std::vector<std::string> shown_args;
  try {
    shown_args.reserve(args.size());
    for (const std::string& arg : args) {
      shown_args.push_back(detail::strip_url_passwords(arg));
    }
  } catch (const std::bad_alloc&) {
    std::vector<std::string>().swap(shown_args);
  }
  const GitRunReport report{
      .args = shown_args,
      .step = step,
      .duration = duration,
      .end = record.end,
      .exit_status = record.end == GitRunEnd::kExited ? record.exit_status : -1,
      .stderr_tail = record.stderr_tail,
  };
  try {
    observer(report);
  } catch (...) {
    // The observer's failure is not the run's: the result stands as it is.
  }
}

// One call: the run, classified by `classify`, and the report to the observer, when there is
// one. Without one, a run costs no more than the run.
template <class Result>
Result run_observed(const Request& request, const GitRunOptions& options,
                    Classify<Result> classify) {
  if (options.observer == nullptr || !*options.observer) {
    return run_guarded(request, classify, nullptr);
  }
  RunRecord record;
  const Clock::time_point start = Clock::now();
  Result result = run_guarded(request, classify, &record);
  const std::chrono::nanoseconds duration =
      record.started ? std::chrono::nanoseconds(Clock::now() - start) : std::chrono::nanoseconds{};
  tell(*options.observer, request.args, options.step, duration, record);
  return result;
}

}  // namespace

GitResult run_program(const std::string& program, std::span<const std::string> args,
                      std::optional<std::string_view> input, std::chrono::nanoseconds time_limit,
                      const GitRunOptions& options) {
  const Request request{.program = program,
                        .args = args,
                        .environment = {},
                        .input = input,
                        .time_limit = time_limit,
                        .cancel = options.stop_token};
  return run_observed<GitResult>(request, options, detail::classify_run);
}

GitResult run_git(std::span<const std::string> args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds time_limit, const GitRunOptions& options) {
  return run_program("git", args, input, time_limit, options);
}

std::expected<detail::FinishedRun, GitError> run_program_bytes(
    const std::string& program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds time_limit,
    const GitRunOptions& options, std::span<const std::string> environment) {
  const Request request{.program = program,
                        .args = args,
                        .environment = environment,
                        .input = input,
                        .time_limit = time_limit,
                        .cancel = options.stop_token};
  return run_observed<std::expected<detail::FinishedRun, GitError>>(request, options,
                                                                    detail::classify_run_bytes);
}

std::expected<detail::FinishedRun, GitError> run_git_bytes(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds time_limit, const GitRunOptions& options,
    std::span<const std::string> environment) {
  return run_program_bytes("git", args, input, time_limit, options, environment);
}

}  // namespace qel
