// POSIX only: the one owner of a file descriptor. Move-only; the destructor closes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <utility>

#include "common/base/system/last_error.h"

namespace qel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Closes the descriptor, if any, ignoring errors. Not retried on EINTR: on Linux the
  // descriptor is released even then.
  void reset() noexcept {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

  // Closes now and reports the error, which can be the first sign of a failed write. EINTR is
  // not an error: the descriptor is released then too.
  [[nodiscard]] std::expected<void, std::error_code> close() noexcept {
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace qel
