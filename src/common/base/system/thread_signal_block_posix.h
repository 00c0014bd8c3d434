// POSIX: one signal blocked in the calling thread for a scope.
#pragma once

#include <signal.h>

namespace qel {

// Blocks `signal` in the calling thread, so that a system call that would raise it fails with
// an error instead of ending the process by the signal's default action (SIGPIPE: EPIPE on a
// write to a pipe without reader; SIGXFSZ: EFBIG past the file-size limit). The signal such a
// call raises is directed at this thread; when the caller noted it with note_raised(), it is
// taken off again with a zero-timeout sigtimedwait before the old mask returns, unless one was
// pending before (then it belongs to someone else). A per-thread mask keeps this safe while
// other threads run.
class ThreadSignalBlock {
 public:
  explicit ThreadSignalBlock(int signal) noexcept;
  ThreadSignalBlock(const ThreadSignalBlock&) = delete;
  ThreadSignalBlock& operator=(const ThreadSignalBlock&) = delete;
  ~ThreadSignalBlock();

  // Notes that a call failed with the signal's error, so the signal is pending for this thread.
  void note_raised() noexcept { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace qel
