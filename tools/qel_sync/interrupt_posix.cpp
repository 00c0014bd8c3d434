// The POSIX part of InterruptWatch: SIGINT and SIGTERM through a self-pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include "common/base/files/unique_fd.h"
#include "interrupt.h"

namespace qel::cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The pipe's write end for the handler; -1 while no watch is set up.
std::atomic<int> g_write_fd{-1};

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd != -1) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // Nothing can be done about a full pipe here: a stop is already waiting in it.
    const ssize_t written = ::write(fd, &byte, 1);
    static_cast<void>(written);
  }
  errno = saved_errno;
}

}  // namespace

struct InterruptWatch::State {
  UniqueFd read_end;
  UniqueFd write_end;
  struct sigaction previous[2] = {};
  std::jthread reader;
};

InterruptWatch::InterruptWatch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  auto state = std::make_unique<State>();
  state->read_end = UniqueFd(fds[0]);
  state->write_end = UniqueFd(fds[1]);
  // The reader ends on a zero byte, which only the destructor writes.
  state->reader = std::jthread([this, fd = fds[0]] {
    while (true) {
      pollfd watched{fd, POLLIN, 0};
      if (::poll(&watched, 1, -1) < 0 && errno != EINTR) {
        return;
      }
      unsigned char byte = 0;
      const ssize_t got = ::read(fd, &byte, 1);
      if (got == 0 || (got == 1 && byte == 0)) {
        return;
      }
      if (got == 1) {
        stop_.request_stop();
      }
    }
  });
  g_write_fd.store(fds[1], std::memory_order_relaxed);
  struct sigaction action = {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) {
    ::sigaction(kSignals[i], &action, &state->previous[i]);
  }
  state_ = std::move(state);
}

InterruptWatch::~InterruptWatch() {
  if (!state_) {
    return;
  }
  State* const state = state_.get();
  for (int i = 0; i < 2; ++i) {
    ::sigaction(kSignals[i], &state->previous[i], nullptr);
  }
  g_write_fd.store(-1, std::memory_order_relaxed);
  const unsigned char done = 0;
  // A full pipe holds signal bytes the reader has yet to see; it reads on until it finds this.
  while (::write(state->write_end.get(), &done, 1) < 0 && errno == EAGAIN) {
    std::this_thread::yield();
  }
  state->reader.join();
}

}  // namespace qel::cli
