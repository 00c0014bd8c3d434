// The POSIX implementation of the process seam (process.h); only POSIX code lives here, for
// Linux (pipe2, pidfds).
//
// Children are started with posix_spawnp, which on glibc reports a failed exec as its own
// result. Every pipe end is opened with O_CLOEXEC, so no descriptor of one child leaks into a
// child that another thread starts at the same time. A child is never reaped before reap():
// wait() uses waitid(WNOWAIT), so the process id (and, for a detached child, its process
// group id) stays reserved while a ChildProcess may still signal it, unless the host collects
// the status itself (see process.h).
//
// The pidfd (Linux 5.3 and later). posix_spawn cannot hand one out, so pidfd_open follows the
// spawn at once, and a waitid(P_PIDFD, WNOHANG | WNOWAIT) then checks that the process it names
// is our child: if a host collected our child's status in between and its id went to a stranger,
// that fails with ECHILD and the child counts as taken. Every signal goes through the pidfd, which
// names the process and never a later owner of its number. The process group of a detached child
// is signalled through the pidfd too (PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9). Older kernels
// refuse that flag, and then the group is signalled by its id, right after a signal 0 through the
// pidfd has shown that the leader has not been reaped: while the leader is unreaped, even as a
// zombie, its id cannot be reused, and every member of its group is git or was started by git
// (a process can join a group only within its own session, which git's setsid made). Between the
// check and the kill the host would have to reap the leader, all members would have to end and
// the id space wrap around. clone3(CLONE_PIDFD) would close the window after the spawn as well,
// but only with a hand-written replacement for posix_spawn; the windows left are documented in
// process.h. Without a pidfd the child is known by its id alone, as before 5.3.
//
// A process that left the child's process group (a daemon calls setsid) is out of reach of
// terminate()'s signal and may hold the output pipes open for as long as it runs. So terminate()
// also writes to a wake-up pipe that communicate() polls along with the outputs, and
// communicate() stops there instead of waiting for the ends of the outputs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "common/base/files/unique_fd.h"
#include "common/base/process/child_process_impl.h"
#include "common/base/process/output_collector.h"
#include "common/base/process/process.h"
#include "common/base/system/last_error.h"
#include "common/base/system/thread_signal_block_posix.h"

extern char** environ;

namespace qel::process {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Moves `fd` above the standard descriptors. A host that closed its own standard streams
// would otherwise get pipe ends numbered 0-2, which the child's redirections overwrite.
std::error_code move_above_standard(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return {};
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return last_error();
  }
  fd = UniqueFd(moved);
  return {};
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(last_error());
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read_end, &pipe.write_end}) {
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

// glibc 2.36 declares pidfd_open and pidfd_send_signal without C linkage for C++, so they are
// reached through syscall(); a kernel without them fails with ENOSYS.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
int pidfd_send_signal(int pidfd, int signal, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}
// Signals the process group that the pidfd's process leads (Linux 6.9; EINVAL before).
constexpr unsigned int kPidfdSignalProcessGroup = 1U << 2;

// How a child is known: by a pidfd; by its process id alone (no pidfd to be had); or not at
// all, because another waiter of this process collected its status before a pidfd was open.
enum class Handle { kPidfd, kPid, kTaken };

// Opens a pidfd for the child `pid` that posix_spawn has just started, and checks that it names
// our child (see the top of the file). Stores it in `pidfd` when it does.
Handle hold_child(pid_t pid, UniqueFd& pidfd) {
  UniqueFd opened(pidfd_open(pid));
  if (!opened.valid()) {
    // ESRCH: the id names no process, so our child has been collected by someone else.
    return errno == ESRCH ? Handle::kTaken : Handle::kPid;
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(opened.get()), &info, WEXITED | WNOHANG | WNOWAIT) !=
         0) {
    if (errno == ECHILD) {
      return Handle::kTaken;  // a process that is not our child has the id by now
    }
    if (errno != EINTR) {
      return Handle::kPid;  // Linux 5.3 opens pidfds but cannot wait on them
    }
  }
  pidfd = std::move(opened);
  return Handle::kPidfd;
}

std::error_code status_error() {
  if (errno == ECHILD) {
    return make_error_code(ProcessErrc::kStatusTaken);  // our child, so someone else took it
  }
  return last_error();
}

int exit_status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return info.si_status;
  }
  return 128 + info.si_status;  // killed or dumped by a signal
}

}  // namespace

class PosixChild final : public ChildProcess::Impl {
 public:
  pid_t pid = -1;
  Handle handle = Handle::kPid;
  UniqueFd pidfd;  // with Handle::kPidfd
  bool detached = false;
  UniqueFd stdin_fd;   // our end of the child's standard input, when piped
  UniqueFd stdout_fd;  // our ends of the output pipes, when piped
  UniqueFd stderr_fd;
  UniqueFd wake_read;  // made readable by terminate() and stop(), to stop communicate()
  UniqueFd wake_write;

  [[nodiscard]] std::uint32_t id() const noexcept override {
    return static_cast<std::uint32_t>(pid);
  }

  void terminate() const noexcept override {
    if (reaped || pid <= 0) {
      return;
    }
    send(SIGKILL);
    wake();
  }

  void stop(std::chrono::nanoseconds grace) const noexcept override {
    if (reaped || pid <= 0) {
      return;
    }
    send(SIGTERM);
    if (!exited_within(grace)) {
      send(SIGKILL);
    }
    wake();
  }

  void reap() noexcept override {
    if (reaped || pid <= 0) {
      return;
    }
    siginfo_t info{};
    int status = 0;
    switch (handle) {
      case Handle::kPidfd:
        // By the pidfd: when the host took the status, a waitpid by number could take that of
        // another child of ours that has the id by now.
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
        break;
      case Handle::kPid:
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      case Handle::kTaken:
        break;
    }
    // Whatever the wait said, the id is no longer ours to use.
    reaped = true;
    pidfd.reset();
    stdin_fd.reset();
    stdout_fd.reset();
    stderr_fd.reset();
    wake_read.reset();
    wake_write.reset();
  }

  std::expected<int, std::error_code> wait() override {
    if (handle == Handle::kTaken) {
      return std::unexpected(make_error_code(ProcessErrc::kStatusTaken));
    }
    const idtype_t type = handle == Handle::kPidfd ? P_PIDFD : P_PID;
    const auto id = static_cast<id_t>(handle == Handle::kPidfd ? pidfd.get() : pid);
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its id stays reserved until reap().
    while (::waitid(type, id, &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        return std::unexpected(status_error());
      }
    }
    return exit_status_from(info);
  }

  std::expected<Output, std::error_code> communicate(
      std::optional<std::string_view> input) override;

 private:
  // Sends `signal` to the child, or to its process group when it is detached; never to a
  // process that the handle cannot vouch for (see the top of the file).
  void send(int signal) const noexcept {
    switch (handle) {
      case Handle::kTaken:
        return;
      case Handle::kPid:
        ::kill(detached ? -pid : pid, signal);
        return;
      case Handle::kPidfd:
        break;
    }
    if (!detached) {
      pidfd_send_signal(pidfd.get(), signal, 0);
      return;
    }
    if (pidfd_send_signal(pidfd.get(), signal, kPidfdSignalProcessGroup) == 0 || errno != EINVAL) {
      return;  // sent, or the group has no member left
    }
    if (pidfd_send_signal(pidfd.get(), 0, 0) == 0) {
      ::kill(-pid, signal);  // the leader is not reaped, so the group id is still its own
    }
  }

  // Whether the child has exited, or its status has been taken, within `grace`.
  bool exited_within(std::chrono::nanoseconds grace) const noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::clamp<std::chrono::nanoseconds>(grace, {}, std::chrono::hours(1));
    if (handle == Handle::kTaken) {
      return true;
    }
    if (handle == Handle::kPidfd) {
      // A pidfd becomes readable when its process exits.
      pollfd fd{pidfd.get(), POLLIN, 0};
      for (;;) {
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), {});
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>((left - seconds).count())};
        const int ready = ::ppoll(&fd, 1, &timeout, nullptr);
        if (ready >= 0 || errno != EINTR) {
          return ready > 0;
        }
      }
    }
    // No pidfd to wait on: look at short intervals, leaving the status uncollected.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno == ECHILD;  // taken by another waiter: it has exited
      }
      if (info.si_pid != 0) {
        return true;
      }
      if (Clock::now() >= deadline) {
        return false;
      }
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }

  void wake() const noexcept {
    if (wake_write.valid()) {
      // Non-blocking; a full pipe already holds the wake-up.
      const char byte = 1;
      const ssize_t ignored = ::write(wake_write.get(), &byte, 1);
      static_cast<void>(ignored);
    }
  }
};

std::expected<Output, std::error_code> PosixChild::communicate(
    std::optional<std::string_view> input) {
  std::string_view pending = input.value_or(std::string_view{});
  if (stdin_fd.valid() && pending.empty()) {
    stdin_fd.reset();  // nothing to write: the child reads end of input at once
  }
  // SIGPIPE blocked: a child that exits without reading makes the write fail with EPIPE.
  std::optional<ThreadSignalBlock> sigpipe_block;
  if (stdin_fd.valid()) {
    // Non-blocking, so that a child that does not read cannot hold up the draining of its
    // output. Only our end of the pipe is affected.
    const int flags = ::fcntl(stdin_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return std::unexpected(last_error());
    }
    sigpipe_block.emplace(SIGPIPE);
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

    const auto drain = [](UniqueFd& fd, short revents,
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

std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options) {
  auto impl = std::make_unique<PosixChild>();
  impl->detached = options.detached;

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }

  // The child's ends of the pipes are closed here when this function returns: after the
  // spawn only the child holds them, so end of file reaches us when it exits.
  UniqueFd child_stdin;
  UniqueFd child_stdout;
  UniqueFd child_stderr;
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
  // SIGPIPE and SIGTERM at their defaults, which a host that ignores them would otherwise pass
  // on; stop() relies on SIGTERM.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detached) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_set;
  sigemptyset(&default_set);
  sigaddset(&default_set, SIGPIPE);
  sigaddset(&default_set, SIGTERM);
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
  impl->handle = hold_child(pid, impl->pidfd);
  return ChildProcess(std::move(impl));
}

}  // namespace qel::process
