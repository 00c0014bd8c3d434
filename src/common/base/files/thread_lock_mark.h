// A thread's mark that it holds a lock of one kind, so that it refuses to take that lock again.
// A FileLock taken twice by one thread waits for itself until its bound runs out (file_lock.h);
// an operation that may be called from inside its own locked section asks the mark first and
// fails at once instead.
//
// Declare one mark per kind of lock, `thread_local`: a mark shared by threads would refuse one
// thread's take because another holds the lock. The mark only knows what this thread said; it
// is no lock and excludes nobody.
//
//   thread_local ThreadLockMark records_lock_mark;
//   const auto held = records_lock_mark.enter();
//   if (!held) return std::unexpected(held.error());
//   const auto lock = FileLock::acquire(...);  // the mark is cleared when `held` goes
#pragma once

#include <expected>
#include <system_error>

namespace qel {

class ThreadLockMark {
 public:
  // The mark set by enter(), cleared when this goes. Movable, never assigned: it lives in the
  // scope of the locked section.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class ThreadLockMark;
    explicit Held(ThreadLockMark* mark) noexcept : mark_(mark) {}

    ThreadLockMark* mark_;  // null once moved from
  };

  ThreadLockMark() = default;
  ThreadLockMark(const ThreadLockMark&) = delete;
  ThreadLockMark& operator=(const ThreadLockMark&) = delete;

  // Marks the lock as held by this thread until the result goes; call it before taking the
  // lock. Errors: std::errc::resource_deadlock_would_occur when the mark is set already, that
  // is, when this thread is inside a section that holds the lock.
  [[nodiscard]] std::expected<Held, std::error_code> enter() noexcept;

 private:
  bool held_ = false;
};

}  // namespace qel
