// Starting a child process with piped or null standard streams, collecting its output and
// waiting for it, on every platform behind one interface (no OS types here). The POSIX code
// lives in process_posix.cpp and the Windows code in process_win.cpp; CMake picks one.
//
// Guarantees: a `ChildProcess` owns the child until it is reaped. Its process id stays valid
// (cannot be reused by another process) until `reap()` or destruction, so `terminate()` can
// never reach a process other than this one and what it started. The destructor of a child
// that was not reaped terminates it and reaps it, so no process, zombie or descriptor outlives
// its owner on any path. Every descriptor or handle opened for a child is closed on every
// path, and none leaks into other children.
//
// Limit (POSIX): the host process must not ignore SIGCHLD (SIG_IGN or SA_NOCLDWAIT). The kernel
// then reaps children by itself, wait() fails, and a process id could be reused while a
// ChildProcess still holds it.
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
  // the process id stays reserved until reap(). Returns the system's error when waiting fails.
  [[nodiscard]] std::expected<int, std::error_code> wait();

  // Releases the process id (reaps the child); waits for it when it has not exited yet.
  // After this, terminate() does nothing.
  void reap() noexcept;

  // Ends the child and the processes it started in its tree (see SpawnOptions::detached; for
  // a child that is not detached, the child alone), and makes communicate() return. Safe to
  // call from another thread while communicate() or wait() run, and after the child has
  // exited; a no-op after reap(). It must not race with reap() or destruction: join the
  // thread that calls it first.
  void terminate() const noexcept;

  // Asks the child's tree to end, waits up to `grace` for it to exit, then terminates it.
  void stop(std::chrono::nanoseconds grace) const noexcept;

  class Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl) noexcept;
  friend std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);
  std::unique_ptr<Impl> impl_;
};

// Starts a child as `options` say. Fails with the system's error when the program cannot be
// found or started (the error of exec on POSIX, of CreateProcessW on Windows).
[[nodiscard]] std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

}  // namespace qel::process
