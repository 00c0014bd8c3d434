#include "qel/git/run_git.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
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

// A one-shot completion channel with no payload: the run sends once when git's output has been
// collected and its exit seen; the watchdog waits for that with a deadline.
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;
  bool sender_gone = false;
};

class CompletionSender {
 public:
  explicit CompletionSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  // A sender destroyed unsent tells the receiver it is gone: the run was abandoned.
  ~CompletionSender() { close(/*send=*/false); }

  void send() noexcept { close(/*send=*/true); }

 private:
  void close(bool send) noexcept {
    if (!state_) {
      return;
    }
    {
      const std::lock_guard lock(state_->mutex);
      (send ? state_->sent : state_->sender_gone) = true;
    }
    state_->changed.notify_one();
    state_.reset();
  }
  std::shared_ptr<ChannelState> state_;
};

enum class Wake { kSignalled, kDeadlinePassed, kSenderGone };

class CompletionReceiver {
 public:
  explicit CompletionReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

  // Blocks until the signal arrives, the sender is gone, or `deadline` has passed.
  Wake wait_until(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline,
                               [this] { return state_->sent || state_->sender_gone; });
    if (state_->sent) {
      return Wake::kSignalled;
    }
    return state_->sender_gone ? Wake::kSenderGone : Wake::kDeadlinePassed;
  }

 private:
  std::shared_ptr<ChannelState> state_;
};

// The deadline `limit` after `start`, saturating instead of overflowing for huge limits.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) {
    return start;
  }
  const auto room = Clock::time_point::max() - start;
  return limit < room ? start + std::chrono::duration_cast<Clock::duration>(limit)
                      : Clock::time_point::max();
}

// The watchdog of one run: waits for completion until the deadline; without it, marks the run
// timed out first and then ends git's process group.
void watch(CompletionReceiver receiver, Clock::time_point deadline,
           std::shared_ptr<std::atomic<bool>> timed_out, const process::ChildProcess* child) {
  if (receiver.wait_until(deadline) == Wake::kSignalled) {
    return;
  }
  // Relaxed is enough: the runner reads the flag only after joining this thread.
  timed_out->store(true, std::memory_order_relaxed);
  child->terminate();
}

// Owns the watchdog thread of a run and joins it on every path. Must be destroyed before the
// child it watches, so that terminate() never races with reap.
class Watchdog {
 public:
  // Starts the thread; throws std::system_error when it cannot be started.
  Watchdog(const process::ChildProcess& child, Clock::time_point deadline)
      : timed_out_(std::make_shared<std::atomic<bool>>(false)) {
    auto state = std::make_shared<ChannelState>();
    sender_.emplace(state);
    thread_ =
        std::thread(watch, CompletionReceiver(std::move(state)), deadline, timed_out_, &child);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // On an abandoned run (an exception), drops the sender unsent so that the watchdog ends git
  // at once instead of waiting for the deadline, then joins.
  ~Watchdog() {
    sender_.reset();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Signals completion, joins the thread and returns whether the run timed out.
  bool finish() {
    sender_->send();
    thread_.join();
    return timed_out_->load(std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<bool>> timed_out_;
  std::optional<CompletionSender> sender_;
  std::thread thread_;
};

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
    child->terminate();
    child->reap();
    return std::unexpected(GitError{GitError::Io{error.code()}});
  }
  auto collected = collect(*child, input);
  const bool timed_out = watchdog->finish();
  watchdog.reset();
  if (!collected) {
    child->terminate();  // it may still run: collecting stopped early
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
