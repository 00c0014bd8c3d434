// The POSIX implementation of the process seam (process.h); only POSIX code lives here, for
// Linux (pipe2, pidfds).
//
// Children are started with vfork and execve, as glibc's posix_spawn starts them with clone, so
// that the child can ask for a signal at its parent's death (PR_SET_PDEATHSIG), which posix_spawn
// cannot. Everything the child needs (the files to try on PATH, by execvp's rules, argv, the
// environment, the descriptors) is prepared before the fork; the child, which borrows the parent's
// memory until its exec, makes only system calls, with every signal blocked until just before the
// exec, and reports a failed exec's errno through a close-on-exec pipe. Every pipe end is opened
// with O_CLOEXEC, so no descriptor of one child leaks into a child that another thread starts at
// the same time. A child is never reaped before reap(): wait() uses waitid(WNOWAIT), so the process
// id (and, for a detached child, its process group id) stays reserved while a ChildProcess may
// still signal it, unless the host collects the status itself (see process.h).
//
// The pidfd (Linux 5.3 and later). vfork cannot hand one out, so pidfd_open follows the start at
// once, and a waitid(P_PIDFD, WNOHANG | WNOWAIT) then checks that the process it names is our
// child: if a host collected our child's status in between and its id went to a stranger, that
// fails with ECHILD and the child counts as taken. Every signal goes through the pidfd, which
// names the process and never a later owner of its number. The process group of a detached child
// is signalled through the pidfd too (PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9). Older kernels
// refuse that flag, and then the group is signalled by its id, right after a signal 0 through the
// pidfd has shown that the leader has not been reaped: while the leader is unreaped, even as a
// zombie, its id cannot be reused, and every member of its group is git or was started by git
// (a process can join a group only within its own session, which git's setsid made). Between the
// check and the kill the host would have to reap the leader, all members would have to end and
// the id space wrap around. clone(CLONE_PIDFD) would close the window after the start as well,
// but the thread sanitizer's wrapper of clone takes every clone for a fork; the windows left are
// documented in process.h. Without a pidfd the child is known by its id alone, as before 5.3.
//
// A process that left the child's process group (a daemon calls setsid) is out of reach of
// terminate()'s signal and may hold the output pipes open for as long as it runs. So terminate()
// also writes to a wake-up pipe that communicate() polls along with the outputs, and
// communicate() stops there instead of waiting for the ends of the outputs.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/files/unique_fd.h"
#include "common/base/process/child_environment.h"
#include "common/base/process/child_process_impl.h"
#include "common/base/process/output_collector.h"
#include "common/base/process/process.h"
#include "common/base/process/program_search.h"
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

std::expected<UniqueFd, std::error_code> open_null_device(int flags) {
  UniqueFd device(::open("/dev/null", flags | O_CLOEXEC));
  if (!device.valid()) {
    return std::unexpected(last_error());
  }
  if (const auto error = move_above_standard(device)) {
    return std::unexpected(error);
  }
  return device;
}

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

// Opens a pidfd for the child `pid` that start_child has just started, and checks that it names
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

namespace {

// Makes our end of the child's standard input non-blocking, so that a child that does not read
// cannot hold up the draining of its output, and blocks SIGPIPE in this thread, so that a child
// that exits without reading makes the write fail with EPIPE instead of ending this process.
std::error_code prepare_input(const UniqueFd& stdin_fd,
                              std::optional<ThreadSignalBlock>& sigpipe_block) {
  const int flags = ::fcntl(stdin_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stdin_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return last_error();
  }
  sigpipe_block.emplace(SIGPIPE);
  return {};
}

// The descriptors that communicate() waits on in one poll, and what the poll said of each.
struct WatchedPipes {
  // Adds `fd`, when it is open, to be watched for `events`; returns its slot, or -1.
  int add(const UniqueFd& fd, short events) noexcept {
    if (!fd.valid()) {
      return -1;
    }
    fds[count] = {fd.get(), events, 0};
    return static_cast<int>(count++);
  }

  // What the poll said of `slot`; nothing for -1.
  [[nodiscard]] short revents(int slot) const noexcept {
    return slot < 0 ? 0 : fds[static_cast<std::size_t>(slot)].revents;
  }

  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
};

// Blocks until one of `pipes` is ready. Interrupted by a signal, it returns with none ready, and
// the caller's loop comes back.
std::error_code watch_pipes(WatchedPipes& pipes) {
  if (::poll(pipes.fds.data(), pipes.count, -1) >= 0) {
    return {};
  }
  for (pollfd& fd : pipes.fds) {
    fd.revents = 0;
  }
  return errno == EINTR ? std::error_code() : last_error();
}

// Writes what the pipe takes of `pending` to the child's standard input, and closes it once
// all is written. Writing the input is best effort: when the child went away or will not read
// (EPIPE, or a write of nothing), it is closed and the rest dropped.
void feed_input(UniqueFd& stdin_fd, std::string_view& pending, ThreadSignalBlock& sigpipe_block) {
  const ssize_t written = ::write(stdin_fd.get(), pending.data(), pending.size());
  if (written > 0) {
    pending.remove_prefix(static_cast<std::size_t>(written));
    if (pending.empty()) {
      stdin_fd.reset();
    }
    return;
  }
  if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
    return;  // again when poll says so
  }
  if (written < 0 && errno == EPIPE) {
    sigpipe_block.note_raised();
  }
  stdin_fd.reset();
}

// Reads what `fd` has into `collector` when the poll said it is ready (`revents`); closes it at
// the end of the stream.
std::error_code drain_output(UniqueFd& fd, short revents, detail::OutputCollector& collector) {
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
}

}  // namespace

std::expected<Output, std::error_code> PosixChild::communicate(
    std::optional<std::string_view> input) {
  std::string_view pending = input.value_or(std::string_view{});
  if (stdin_fd.valid() && pending.empty()) {
    stdin_fd.reset();  // nothing to write: the child reads end of input at once
  }
  std::optional<ThreadSignalBlock> sigpipe_block;
  if (stdin_fd.valid()) {
    if (const auto error = prepare_input(stdin_fd, sigpipe_block)) {
      return std::unexpected(error);
    }
  }

  detail::OutputCollector out_collector;
  detail::OutputCollector err_collector;
  // One loop writes the input and drains both outputs, so that neither side can block the other.
  while (stdin_fd.valid() || stdout_fd.valid() || stderr_fd.valid()) {
    WatchedPipes pipes;
    const int in = pipes.add(stdin_fd, POLLOUT);
    const int out = pipes.add(stdout_fd, POLLIN);
    const int err = pipes.add(stderr_fd, POLLIN);
    const int woken = pipes.add(wake_read, POLLIN);
    if (const auto error = watch_pipes(pipes)) {
      return std::unexpected(error);
    }
    if (pipes.revents(in) != 0) {
      feed_input(stdin_fd, pending, *sigpipe_block);
    }
    if (const auto error = drain_output(stdout_fd, pipes.revents(out), out_collector)) {
      return std::unexpected(error);
    }
    if (const auto error = drain_output(stderr_fd, pipes.revents(err), err_collector)) {
      return std::unexpected(error);
    }
    if (pipes.revents(woken) != 0) {
      break;  // terminated: the rest of the output does not count, and may never end
    }
  }
  return Output{out_collector.take(), err_collector.take()};
}

namespace {

// The files to try for `program`, by PATH or, when it is unset, the system's default path.
std::expected<std::vector<std::string>, std::error_code> find_program(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string default_path;
  if (path == nullptr) {
    default_path.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, default_path.data(), default_path.size());
    default_path.resize(std::strlen(default_path.c_str()));
    path = default_path.c_str();
  }
  return posix_exec_candidates(program, path, NAME_MAX);
}

// argv for the exec: the program's name as given, then the arguments. Points into `options`.
std::vector<char*> build_arguments(const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  // execve takes char* const[] but does not modify the strings.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// The child's environment when `options` add to ours: the entries (merged_environment) and envp
// pointing into them. Without additions it stays empty, and the child gets `environ` itself.
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> envp;
};

ChildEnvironment build_environment(const SpawnOptions& options) {
  ChildEnvironment environment;
  if (options.environment.empty()) {
    return environment;
  }
  std::vector<std::string> inherited;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    inherited.emplace_back(*entry);
  }
  environment.entries = merged_environment<std::string>(
      inherited, options.environment,
      [](std::string_view a, std::string_view b) { return a == b; });
  environment.envp.reserve(environment.entries.size() + 1);
  // execve takes char* const[] but does not modify the strings.
  for (std::string& entry : environment.entries) {
    environment.envp.push_back(entry.data());
  }
  environment.envp.push_back(nullptr);
  return environment;
}

// The child's standard streams: descriptors for it to take as 0, 1 and 2 (closed here once it
// has started), and our ends of its pipes, stored in `child`.
struct StandardStreams {
  UniqueFd in;  // none: it inherits our standard input
  UniqueFd out;
  UniqueFd err;  // none: it shares `out`
};

std::expected<StandardStreams, std::error_code> open_standard_streams(const SpawnOptions& options,
                                                                      PosixChild& child) {
  StandardStreams streams;
  switch (options.stdin_mode) {
    case StdinMode::kNull: {
      auto device = open_null_device(O_RDONLY);
      if (!device) {
        return std::unexpected(device.error());
      }
      streams.in = std::move(*device);
      break;
    }
    case StdinMode::kInherit:
      break;
    case StdinMode::kPipe: {
      auto pipe = make_pipe();
      if (!pipe) {
        return std::unexpected(pipe.error());
      }
      streams.in = std::move(pipe->read_end);
      child.stdin_fd = std::move(pipe->write_end);
      break;
    }
  }
  if (options.output_mode == OutputMode::kNull) {
    auto device = open_null_device(O_WRONLY);
    if (!device) {
      return std::unexpected(device.error());
    }
    streams.out = std::move(*device);
    return streams;
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) {
    return std::unexpected(out_pipe.error());
  }
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    return std::unexpected(err_pipe.error());
  }
  streams.out = std::move(out_pipe->write_end);
  streams.err = std::move(err_pipe->write_end);
  child.stdout_fd = std::move(out_pipe->read_end);
  child.stderr_fd = std::move(err_pipe->read_end);
  return streams;
}

// The pipe through which terminate() and stop() end communicate(); none without pipes.
std::error_code make_wake_pipe(PosixChild& child) {
  if (!child.stdin_fd.valid() && !child.stdout_fd.valid()) {
    return {};
  }
  auto wake = make_pipe();
  if (!wake) {
    return wake.error();
  }
  const int flags = ::fcntl(wake->write_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(wake->write_end.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return last_error();
  }
  child.wake_read = std::move(wake->read_end);
  child.wake_write = std::move(wake->write_end);
  return {};
}

// What the child does between the fork and the exec, prepared in full by the parent: the child
// of vfork shares the parent's memory and must not allocate, lock or run a handler, so it makes
// system calls only, through syscall() itself (a sanitizer's wrapper of dup2 or sigaction would
// change the parent's bookkeeping).
struct ExecPlan {
  const char* const* candidates = nullptr;  // the files to try, in order (program_search.h)
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // each made the child's descriptor 0, 1 or 2; -1 keeps ours (stdin only)
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;
  pid_t end_with = 0;  // with end_with_parent: this process, whose death must end the child
  int report_fd = -1;  // where a failure's errno goes; close-on-exec, so a good start closes it
};

// The kernel's struct sigaction, which has the handler first on Linux's usual architectures; the
// child only reads the handler and stores all zeros (SIG_DFL, no flags, an empty mask).
#if defined(__mips__)
#error "the kernel's struct sigaction starts with its flags here"
#endif
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};
constexpr unsigned long kKernelSigsetBytes = 8;  // 64 signals

// The child's side of the start. Runs on the parent's stack while the parent waits (vfork), so
// it never returns and is kept free of instrumentation.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void exec_in_child(
    const ExecPlan& plan) noexcept {
  // Handlers of the parent would run here, in its memory: back to the defaults while every signal
  // is still blocked. SIGTERM (which stop() sends) and SIGPIPE go to their defaults even when the
  // parent ignores them; other ignored signals stay ignored, as exec leaves them.
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) {
      continue;
    }
    if (signal != SIGTERM && signal != SIGPIPE) {
      KernelSigaction current{};
      if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, kKernelSigsetBytes) != 0 ||
          current.handler == reinterpret_cast<void*>(SIG_DFL) ||
          current.handler == reinterpret_cast<void*>(SIG_IGN)) {
        continue;
      }
    }
    const KernelSigaction to_default{};
    ::syscall(SYS_rt_sigaction, signal, &to_default, nullptr, kKernelSigsetBytes);
  }
  bool failed = plan.new_session && ::syscall(SYS_setsid) < 0;
  if (!failed && plan.end_with != 0) {
    // The signal comes when the thread that started us ends; a parent that died before this
    // line has left us to another parent already, and then we end at once.
    failed = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0;
    if (!failed && ::syscall(SYS_getppid) != plan.end_with) {
      ::syscall(SYS_exit_group, 127);
    }
  }
  // The sources are above 2 (move_above_standard), so dup3 never sees equal descriptors; it
  // clears close-on-exec on the copies only.
  const int sources[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int target = 0; target < 3 && !failed; ++target) {
    failed = sources[target] >= 0 && ::syscall(SYS_dup3, sources[target], target, 0) < 0;
  }
  if (!failed) {
    const std::uint64_t nothing_blocked = 0;
    failed = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nothing_blocked, nullptr,
                       kKernelSigsetBytes) != 0;
  }
  if (!failed) {
    // execvp's rules: past files that are missing or may not be executed, to the first that
    // starts; EACCES when one could not be executed and none started.
    errno = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < plan.candidate_count; ++i) {
      ::syscall(SYS_execve, plan.candidates[i], plan.argv, plan.envp);
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ESTALE && errno != ENOTDIR && errno != ENODEV &&
                 errno != ETIMEDOUT) {
        break;
      }
    }
    if (denied && (errno == ENOENT || errno == ESTALE || errno == ENOTDIR || errno == ENODEV ||
                   errno == ETIMEDOUT)) {
      errno = EACCES;
    }
  }
  const int error = errno;
  ::syscall(SYS_write, plan.report_fd, &error, sizeof error);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Blocks every signal in the calling thread for a scope.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_{};
};

// Starts the child that `plan` describes and returns its id once it has exec'd, or the error
// that stopped it (it is reaped then). vfork lends the child this thread's memory and stack and
// holds the thread until the exec or the child's end, as glibc's posix_spawn does with clone.
std::expected<pid_t, std::error_code> fork_and_exec(ExecPlan plan) {
  auto report = make_pipe();
  if (!report) {
    return std::unexpected(report.error());
  }
  plan.report_fd = report->write_end.get();
  pid_t pid = -1;
  int fork_error = 0;
  {
    // No handler of ours may run in the child; it sets its own mask before the exec.
    const AllSignalsBlocked blocked;
    pid = ::vfork();
    if (pid == 0) {
      exec_in_child(plan);
    }
    fork_error = errno;
  }
  if (pid < 0) {
    return std::unexpected(std::error_code(fork_error, std::system_category()));
  }
  report->write_end.reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report->read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got != sizeof error) {
    return pid;  // the exec closed the child's end: it runs
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(std::error_code(error, std::system_category()));
}

// Starts the program (the first of `candidates` that starts) with `argv`, `environment`, the
// standard streams of `streams` and a session of its own when `options` say so, stores it in
// `child`, and holds it by a pidfd (hold_child).
std::error_code start_child(const std::vector<std::string>& candidates,
                            const std::vector<char*>& argv, const ChildEnvironment& environment,
                            const StandardStreams& streams, const SpawnOptions& options,
                            PosixChild& child) {
  std::vector<const char*> candidate_texts;
  candidate_texts.reserve(candidates.size());
  for (const std::string& candidate : candidates) {
    candidate_texts.push_back(candidate.c_str());
  }
  ExecPlan plan;
  plan.candidates = candidate_texts.data();
  plan.candidate_count = candidate_texts.size();
  plan.argv = argv.data();
  plan.envp = environment.envp.empty() ? environ : environment.envp.data();
  plan.stdin_fd = streams.in.get();
  plan.stdout_fd = streams.out.get();
  plan.stderr_fd = streams.err.valid() ? streams.err.get() : streams.out.get();
  plan.new_session = options.detached;
  plan.end_with = options.end_with_parent ? ::getpid() : 0;
  const auto pid = fork_and_exec(plan);
  if (!pid) {
    return pid.error();
  }
  child.pid = *pid;
  child.handle = hold_child(*pid, child.pidfd);
  return {};
}

}  // namespace

std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options) {
  if (!std::ranges::all_of(options.environment, is_environment_entry)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto candidates = find_program(options.program);
  if (!candidates) {
    return std::unexpected(candidates.error());
  }
  const std::vector<char*> argv = build_arguments(options);
  const ChildEnvironment environment = build_environment(options);

  auto impl = std::make_unique<PosixChild>();
  impl->detached = options.detached;
  // The child's ends are closed when this function returns: after the start only the child
  // holds them, so end of file reaches us when it exits.
  const auto streams = open_standard_streams(options, *impl);
  if (!streams) {
    return std::unexpected(streams.error());
  }
  if (const auto error = make_wake_pipe(*impl)) {
    return std::unexpected(error);
  }
  if (const auto error = start_child(*candidates, argv, environment, *streams, options, *impl)) {
    return std::unexpected(error);
  }
  return ChildProcess(std::move(impl));
}

}  // namespace qel::process
