// Starting a child process with piped or null standard streams, collecting its output and
// waiting for it, on every platform behind one interface (no OS types here). The POSIX code
// lives in process_posix.cpp and the Windows code in process_win.cpp; CMake picks one. Both
// start a child in the same named steps (find_program, build_arguments or build_command_line,
// open_standard_streams, start_child) and collect its output in the same loop (watch_pipes,
// feed_input, drain_output). The search-path rules (program_search.h) and the Windows command
// line (windows_command_line.h) are pure units beside them, compiled and tested everywhere.
//
// Guarantees: a `ChildProcess` owns the child until it is reaped, and signals it only through a
// handle that cannot come to name another process: on Linux a pidfd opened right after the
// start (process_posix.cpp says how it is checked to name our child), on Windows the process
// handle. So terminate() and stop() never reach a process other than this one and what it
// started, even when someone else has collected the child's exit status. The destructor of a
// child that was not reaped terminates it and reaps it, so no process, zombie or descriptor
// outlives its owner on any path. Every descriptor or handle opened for a child is closed on
// every path, and none leaks into other children.
//
// Host requirement (POSIX): the host collects the exit statuses of the children it started
// itself only (waitpid with their ids), and does not ignore SIGCHLD (SIG_IGN or SA_NOCLDWAIT).
// A host that collects any child's status (wait(), or waitpid(-1) in a SIGCHLD handler, as
// event loops do) or ignores SIGCHLD takes ours too: wait() then fails with
// ProcessErrc::kStatusTaken, and signals reach only what is left of the child's group. Limits
// of that case: where Linux offers no pidfd (before 5.3, or no descriptor left), the child is
// known by its id alone, and a signal sent after its status was taken could reach a process
// that has since got the same id. With a pidfd, two windows of microseconds remain, each
// needing the whole id space to wrap around within it: if the status is taken between the
// start and the opening of the pidfd and the id goes to another child of this same process,
// that child is taken for ours; and before Linux 6.9, which cannot signal a group through a
// pidfd, a detached child's group is signalled by its id right after a check that the child is
// not reaped, so the group would have to empty and its id be reused between the two calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::process {

// Failures of the seam that have no code of the system's own.
enum class ProcessErrc {
  // The child's exit status was collected by another waiter in this process (see the host
  // requirement above), so it is unknown. Compares equal to std::errc::no_child_process.
  kStatusTaken = 1,
};

// The category of ProcessErrc ("process").
[[nodiscard]] const std::error_category& process_category() noexcept;
[[nodiscard]] std::error_code make_error_code(ProcessErrc error) noexcept;

enum class StdinMode {
  kNull,     // the null device
  kInherit,  // this process's own standard input
  kPipe,     // a pipe, fed by ChildProcess::communicate
};

enum class OutputMode {
  kPipe,  // standard output and standard error each to a pipe of their own
  kNull,  // both to the null device
};

struct SpawnOptions {
  std::string program;            // looked up on the executable search path
  std::vector<std::string> args;  // arguments after the program name, passed unchanged
  StdinMode stdin_mode = StdinMode::kNull;
  OutputMode output_mode = OutputMode::kPipe;
  // Detaches the child from this process's terminal or console and makes it the root of a
  // tree that terminate() ends as a whole: a new session and process group on POSIX, the
  // creation flag CREATE_NO_WINDOW and a job object on Windows.
  bool detached = false;
  // Ends the child when this process dies (killed, out of memory, crashed), so that it never
  // runs on unsupervised. On Linux the system sends it SIGTERM when the thread that called
  // spawn() ends, so keep that thread alive until the child is reaped (a thread that ends
  // earlier ends the child too); the check right after the start catches a process that died
  // during it. A child that ignores SIGTERM outlives it, and so do the processes it started,
  // unless it ends them. On Windows, for a detached child only: its job object ends the tree
  // when its last handle closes, at this process's end (terminated, without Ctrl+C).
  bool end_with_parent = false;
  // Entries "NAME=value" that the child gets on top of this process's environment: each replaces
  // an inherited variable of its name (on Windows names compare regardless of case, as Windows
  // does), and of two entries with one name the later counts. Empty, the child inherits the
  // environment exactly as it is, at no extra cost. The program is still looked up on this
  // process's PATH, not on one given here. spawn() refuses, with std::errc::invalid_argument and
  // starting nothing, an entry that has no '=' or nothing before it, or holds a NUL (on Windows
  // also one that is not UTF-8).
  std::vector<std::string> environment{};
};

// Both output streams of a child, as raw bytes.
struct Output {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Terminates and reaps a child that was not reaped yet; closes everything it owns.
  ~ChildProcess();

  // The child's process id.
  [[nodiscard]] std::uint32_t id() const noexcept;

  // With StdinMode::kPipe: writes `input` (when given) to the child's standard input and then
  // closes it; failures to write are ignored. At the same time drains standard output and
  // standard error (OutputMode::kPipe) until both reach their end. One loop does both, so
  // neither side can block the other. Blocks until both outputs have ended. After terminate()
  // it returns soon with what it has collected by then, even while a process outside the
  // child's tree holds the outputs open (on POSIX it stops waiting for them; on Windows this
  // holds for a detached child, whose job object keeps everything it starts in its tree).
  // Returns the bytes, or the system's error when reading fails. Call at most once.
  [[nodiscard]] std::expected<Output, std::error_code> communicate(
      std::optional<std::string_view> input = std::nullopt);

  // Blocks without a limit until the child has exited and returns its exit status: the exit
  // code, or 128 + the signal number for a child ended by a signal (POSIX). Does not reap:
  // the process id stays reserved until reap(). Returns ProcessErrc::kStatusTaken when another
  // waiter of this process collected the status first, else the system's error when waiting
  // fails.
  [[nodiscard]] std::expected<int, std::error_code> wait();

  // Releases the process id (reaps the child); waits for it when it has not exited yet.
  // After this, terminate() does nothing.
  void reap() noexcept;

  // Ends the child and the processes it started in its tree (see SpawnOptions::detached; for
  // a child that is not detached, the child alone) at once (SIGKILL on POSIX), and makes
  // communicate() return. Safe to call from another thread while communicate() or wait() run,
  // and after the child has exited; a no-op after reap(). It must not race with reap() or
  // destruction: join the thread that calls it first.
  void terminate() const noexcept;

  // Asks the child's tree to end, so that its processes can remove their lock and temporary
  // files (POSIX: SIGTERM to the process group of a detached child, to the child alone
  // otherwise); waits up to `grace` for the child itself to exit, and terminate()s the tree
  // when it has not. Ends by making communicate() return soon, as terminate() does, even while
  // a process outside the tree holds the outputs open. A process of the tree that ignores the
  // request outlives a child that exited within `grace`; the others end by themselves. Blocks
  // for at most `grace` and a few system calls. (Windows: Ctrl+C, as a console delivers it, to
  // every process of a detached child's tree, to the child alone otherwise; waits up to `grace`
  // for all of them, then terminate()s what is left.) Threading rules as for terminate().
  void stop(std::chrono::nanoseconds grace) const noexcept;

  class Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl) noexcept;
  friend std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);
  std::unique_ptr<Impl> impl_;
};

// Starts a child as `options` say. Fails with std::errc::invalid_argument, starting nothing, when
// an entry of `options.environment` cannot be given (see there); else with the system's error
// when the program cannot be found or started (the error of exec on POSIX, of CreateProcessW on
// Windows).
[[nodiscard]] std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

// A child that has run to its end: its exit status (as wait() gives it) and its outputs (empty
// with OutputMode::kNull).
struct Completed {
  int status = 0;
  Output output;
};

// The one-call form of spawn, communicate, wait and reap, without a time limit: starts a child
// as `options` say, feeds it `input` (with StdinMode::kPipe), collects its outputs and waits for
// its exit. Blocks until then. Fails with spawn's error, or with the error of collecting or
// waiting; the child is then ended and reaped. Nothing of the child remains when it returns.
[[nodiscard]] std::expected<Completed, std::error_code> run(
    const SpawnOptions& options, std::optional<std::string_view> input = std::nullopt);

}  // namespace qel::process

template <>
struct std::is_error_code_enum<qel::process::ProcessErrc> : std::true_type {};
