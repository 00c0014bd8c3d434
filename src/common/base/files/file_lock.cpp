/*
 * Opens a lock file, hands the handle to a FileLock at once, and then polls for the exclusive lock
 * until it is taken, an attempt fails or the deadline passes. The two ways to acquire differ only
 * in how they open the file. Because the FileLock owns the handle before the first attempt, a
 * failed wait closes it through the destructor. A handle of -1 means that the object owns nothing.
 */
#include "common/base/files/file_lock.h"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include "common/base/files/file_lock_detail.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

std::expected<FileLock, std::error_code> wait_for_lock(FileLock lock, std::intptr_t handle,
                                                       std::chrono::milliseconds wait) {
  // Jitter keeps waiters of several processes from polling in step with each other.
  thread_local std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
      static_cast<std::uintptr_t>(Clock::now().time_since_epoch().count()) ^
      reinterpret_cast<std::uintptr_t>(&lock)));
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::microseconds pause{100};
  while (true) {
    const auto taken = detail::try_lock_file(handle);
    if (!taken) {
      return std::unexpected(taken.error());
    }
    if (*taken) {
      return lock;
    }
    const Clock::time_point now = Clock::now();
    // Checked after the attempt, so a wait of zero still tries once.
    if (now >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::uniform_int_distribution<std::chrono::microseconds::rep> jitter(pause.count() / 2,
                                                                         pause.count());
    // Capped at the time left, so a last attempt follows near the deadline: with 300 us left, a
    // draw of 1500 us sleeps about 300 us.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::microseconds(jitter(random)), deadline - now));
    // Pause bounds run 100, 200, 400, 800, 1600, then 2000 us; each sleep is drawn from the upper
    // half.
    pause = std::min(pause * 2, FileLock::kMaxPause);
  }
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
  const auto handle = detail::open_lock_file(path, detail::LockFileOpen::kCreate);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  return wait_for_lock(FileLock(*handle), *handle, wait);
}

std::expected<FileLock, std::error_code> FileLock::acquire_existing(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto handle = detail::open_lock_file(path, detail::LockFileOpen::kExisting);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  return wait_for_lock(FileLock(*handle), *handle, wait);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check, self-assignment would drop the lock.
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
  if (handle_ != -1) {
    // The handle is cleared as it is passed on, so a second release does nothing.
    detail::close_lock_file(std::exchange(handle_, -1));
  }
}

bool FileLock::is_file_at(const std::filesystem::path& path) const {
  return handle_ != -1 && detail::lock_file_is_at(handle_, path);
}

}  // namespace qel
