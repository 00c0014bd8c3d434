// The POSIX implementation of the process seam (process.h); only POSIX code lives here.
//
// Children are started with posix_spawnp, which on glibc reports a failed exec as its own
// result. Every pipe end is opened with O_CLOEXEC, so no descriptor of one child leaks into a
// child that another thread starts at the same time. A child is never reaped before reap():
// wait() uses waitid(WNOWAIT), so the process id (and, for a detached child, its process
// group id) cannot be reused while a ChildProcess may still signal it.
//
// A process that left the child's process group (a daemon calls setsid) is out of reach of
// terminate()'s signal and may hold the output pipes open for as long as it runs. So terminate()
// also writes to a wake-up pipe that communicate() polls along with the outputs, and
// communicate() stops there instead of waiting for the ends of the outputs.
//
// Limit: the host process must not ignore SIGCHLD (SIG_IGN makes the kernel reap children on
// its own); wait() then fails with ECHILD.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "common/base/process/output_collector.h"
#include "common/base/process/process.h"

extern char** environ;

namespace qel::process {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) {
      // Not retried on EINTR: on Linux the descriptor is released even then.
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Moves `fd` above the standard descriptors. A host that closed its own standard streams
// would otherwise get pipe ends numbered 0-2, which the child's redirections overwrite.
std::error_code move_above_standard(Fd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return {};
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return last_error();
  }
  fd = Fd(moved);
  return {};
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(last_error());
  }
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read_end, &pipe.write_end}) {
    if (const auto error = move_above_standard(*end)) {
      return std::unexpected(error);
    }
  }
  return pipe;
}

// Owners of posix_spawn's attribute objects, destroyed on every path.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// Blocks SIGPIPE in the calling thread while it writes to a child's standard input, so that a
// child that exits without reading makes write() fail with EPIPE instead of killing us. The
// signal that such a write raises is directed at this thread; it is taken off again with a
// zero-timeout sigtimedwait before the old mask returns, unless one was pending before (then
// it belongs to someone else). A per-thread mask keeps this safe while other threads run.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  // Notes that a write failed with EPIPE, so a SIGPIPE is pending for this thread.
  void note_raised() noexcept { raised_ = true; }

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

int exit_status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return info.si_status;
  }
  return 128 + info.si_status;  // killed or dumped by a signal
}

}  // namespace

class ChildProcess::Impl {
 public:
  pid_t pid = -1;
  bool detached = false;
  bool reaped = false;
  bool communicated = false;
  Fd stdin_fd;   // our end of the child's standard input, when piped
  Fd stdout_fd;  // our ends of the output pipes, when piped
  Fd stderr_fd;
  Fd wake_read;  // made readable by terminate(), to stop communicate()
  Fd wake_write;

  void terminate() const noexcept {
    if (reaped || pid <= 0) {
      return;
    }
    // A detached child leads its own process group; signalling the group also ends what it
    // started, so that nothing keeps its pipes open.
    ::kill(detached ? -pid : pid, SIGKILL);
    if (wake_write.valid()) {
      // Non-blocking; a full pipe already holds the wake-up.
      const char byte = 1;
      const ssize_t ignored = ::write(wake_write.get(), &byte, 1);
      static_cast<void>(ignored);
    }
  }

  void reap() noexcept {
    if (reaped || pid <= 0) {
      return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever waitpid said, the id is no longer ours to use.
    reaped = true;
    stdin_fd.reset();
    stdout_fd.reset();
    stderr_fd.reset();
    wake_read.reset();
    wake_write.reset();
  }

  std::expected<Output, std::error_code> communicate(std::optional<std::string_view> input);
};

std::expected<Output, std::error_code> ChildProcess::Impl::communicate(
    std::optional<std::string_view> input) {
  communicated = true;
  std::string_view pending = input.value_or(std::string_view{});
  if (stdin_fd.valid() && pending.empty()) {
    stdin_fd.reset();  // nothing to write: the child reads end of input at once
  }
  std::optional<SigpipeBlock> sigpipe_block;
  if (stdin_fd.valid()) {
    // Non-blocking, so that a child that does not read cannot hold up the draining of its
    // output. Only our end of the pipe is affected.
    const int flags = ::fcntl(stdin_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return std::unexpected(last_error());
    }
    sigpipe_block.emplace();
  }

  detail::OutputCollector out_collector;
  detail::OutputCollector err_collector;
  while (stdin_fd.valid() || stdout_fd.valid() || stderr_fd.valid()) {
    pollfd fds[4];
    nfds_t count = 0;
    int stdin_index = -1;
    int stdout_index = -1;
    int stderr_index = -1;
    int wake_index = -1;
    if (stdin_fd.valid()) {
      stdin_index = static_cast<int>(count);
      fds[count++] = {stdin_fd.get(), POLLOUT, 0};
    }
    if (stdout_fd.valid()) {
      stdout_index = static_cast<int>(count);
      fds[count++] = {stdout_fd.get(), POLLIN, 0};
    }
    if (stderr_fd.valid()) {
      stderr_index = static_cast<int>(count);
      fds[count++] = {stderr_fd.get(), POLLIN, 0};
    }
    if (wake_read.valid()) {
      wake_index = static_cast<int>(count);
      fds[count++] = {wake_read.get(), POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }

    if (stdin_index >= 0 && fds[stdin_index].revents != 0) {
      const ssize_t written = ::write(stdin_fd.get(), pending.data(), pending.size());
      if (written > 0) {
        pending.remove_prefix(static_cast<std::size_t>(written));
        if (pending.empty()) {
          stdin_fd.reset();
        }
      } else if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
        // Try again when poll says so.
      } else {
        // The child went away or will not read (EPIPE, or a write of nothing): writing input
        // is best effort, so stop it and go on collecting.
        if (written < 0 && errno == EPIPE) {
          sigpipe_block->note_raised();
        }
        stdin_fd.reset();
      }
    }

    const auto drain = [](Fd& fd, short revents,
                          detail::OutputCollector& collector) -> std::error_code {
      if (revents == 0) {
        return {};
      }
      if ((revents & POLLNVAL) != 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
      }
      const std::span<char> space = collector.free_space();
      const ssize_t n = ::read(fd.get(), space.data(), space.size());
      if (n > 0) {
        collector.commit(static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();  // end of the stream
      } else if (errno != EINTR && errno != EAGAIN) {
        return last_error();
      }
      return {};
    };
    if (stdout_index >= 0) {
      if (const auto error = drain(stdout_fd, fds[stdout_index].revents, out_collector)) {
        return std::unexpected(error);
      }
    }
    if (stderr_index >= 0) {
      if (const auto error = drain(stderr_fd, fds[stderr_index].revents, err_collector)) {
        return std::unexpected(error);
      }
    }
    if (wake_index >= 0 && fds[wake_index].revents != 0) {
      break;  // terminated: the rest of the output does not count, and may never end
    }
  }
  return Output{out_collector.take(), err_collector.take()};
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      impl_->terminate();
      impl_->reap();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Never leave a process or zombie behind, whatever path led here.
  if (impl_) {
    impl_->terminate();
    impl_->reap();
  }
}

std::uint32_t ChildProcess::id() const noexcept {
  return static_cast<std::uint32_t>(impl_->pid);
}

std::expected<Output, std::error_code> ChildProcess::communicate(
    std::optional<std::string_view> input) {
  if (impl_->communicated) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  return impl_->communicate(input);
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (impl_->reaped) {
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  }
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its id stays reserved until reap().
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return exit_status_from(info);
}

void ChildProcess::reap() noexcept {
  impl_->reap();
}

void ChildProcess::terminate() const noexcept {
  impl_->terminate();
}

std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options) {
  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->detached = options.detached;

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }

  // The child's ends of the pipes are closed here when this function returns: after the
  // spawn only the child holds them, so end of file reaches us when it exits.
  Fd child_stdin;
  Fd child_stdout;
  Fd child_stderr;
  // The attribute calls fail only on bad arguments or lack of memory; the first failure counts.
  int setup_error = 0;
  const auto check = [&setup_error](int result) {
    if (setup_error == 0) {
      setup_error = result;
    }
  };
  switch (options.stdin_mode) {
    case StdinMode::kNull:
      check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0));
      break;
    case StdinMode::kInherit:
      break;
    case StdinMode::kPipe: {
      auto pipe = make_pipe();
      if (!pipe) {
        return std::unexpected(pipe.error());
      }
      child_stdin = std::move(pipe->read_end);
      impl->stdin_fd = std::move(pipe->write_end);
      check(::posix_spawn_file_actions_adddup2(actions.get(), child_stdin.get(), STDIN_FILENO));
      break;
    }
  }
  if (options.output_mode == OutputMode::kPipe) {
    auto out_pipe = make_pipe();
    if (!out_pipe) {
      return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
      return std::unexpected(err_pipe.error());
    }
    child_stdout = std::move(out_pipe->write_end);
    child_stderr = std::move(err_pipe->write_end);
    impl->stdout_fd = std::move(out_pipe->read_end);
    impl->stderr_fd = std::move(err_pipe->read_end);
    // dup2 clears close-on-exec on the copies only; the originals close at exec.
    check(::posix_spawn_file_actions_adddup2(actions.get(), child_stdout.get(), STDOUT_FILENO));
    check(::posix_spawn_file_actions_adddup2(actions.get(), child_stderr.get(), STDERR_FILENO));
  } else {
    check(
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    check(::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO));
  }
  if (impl->stdin_fd.valid() || impl->stdout_fd.valid()) {
    auto wake = make_pipe();
    if (!wake) {
      return std::unexpected(wake.error());
    }
    const int wake_flags = ::fcntl(wake->write_end.get(), F_GETFL);
    if (wake_flags < 0 || ::fcntl(wake->write_end.get(), F_SETFL, wake_flags | O_NONBLOCK) < 0) {
      return std::unexpected(last_error());
    }
    impl->wake_read = std::move(wake->read_end);
    impl->wake_write = std::move(wake->write_end);
  }

  // The child starts with no blocked signals (the spawning thread may block some) and with
  // SIGPIPE at its default, which a host that ignores SIGPIPE would otherwise pass on.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detached) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_set;
  sigemptyset(&default_set);
  sigaddset(&default_set, SIGPIPE);
  check(::posix_spawnattr_setsigmask(attributes.get(), &empty_mask));
  check(::posix_spawnattr_setsigdefault(attributes.get(), &default_set));
  check(::posix_spawnattr_setflags(attributes.get(), flags));
  if (setup_error != 0) {
    return std::unexpected(std::error_code(setup_error, std::system_category()));
  }

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  // posix_spawnp takes char* const[] but does not modify the strings.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int result = ::posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes.get(),
                                    argv.data(), environ);
  if (result != 0) {
    return std::unexpected(std::error_code(result, std::system_category()));
  }
  impl->pid = pid;
  return ChildProcess(std::move(impl));
}

}  // namespace qel::process
