// Windows only: the one owner of a kernel handle. Move-only; the destructor closes. Both
// INVALID_HANDLE_VALUE and null mean "no handle".
#pragma once

#include <windows.h>

#include <expected>
#include <system_error>
#include <utility>

#include "common/base/system/last_error.h"

namespace qel {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }

  // Closes the handle, if any, ignoring errors.
  void reset() noexcept {
    if (handle_ != nullptr) {
      ::CloseHandle(std::exchange(handle_, nullptr));
    }
  }

  // Closes now and reports the error, which can be the first sign of a failed write.
  [[nodiscard]] std::expected<void, std::error_code> close() noexcept {
    if (handle_ != nullptr && ::CloseHandle(std::exchange(handle_, nullptr)) == 0) {
      return std::unexpected(last_error());
    }
    return {};
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace qel
