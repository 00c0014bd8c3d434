#include "common/base/files/thread_lock_mark.h"

#include <utility>

namespace qel {

ThreadLockMark::Held::Held(Held&& other) noexcept : mark_(std::exchange(other.mark_, nullptr)) {}

ThreadLockMark::Held::~Held() {
  if (mark_ != nullptr) {
    mark_->held_ = false;
  }
}

std::expected<ThreadLockMark::Held, std::error_code> ThreadLockMark::enter() noexcept {
  if (held_) {
    return std::unexpected(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  held_ = true;
  return Held(this);
}

}  // namespace qel
