/*
 * Blocks one signal for a scope, noting beforehand whether it was already pending; the destructor
 * discards a noted signal before unblocking, which would otherwise deliver it.
 */
#include "common/base/system/thread_signal_block_posix.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace qel {

ThreadSignalBlock::ThreadSignalBlock(int signal) noexcept {
  sigemptyset(&set_);
  sigaddset(&set_, signal);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  was_pending_ = sigismember(&pending, signal) == 1;
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
}

ThreadSignalBlock::~ThreadSignalBlock() {
  if (raised_ && !was_pending_) {
    const timespec zero{};
    // Another signal's handler can interrupt the call, hence the retry.
    while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace qel
