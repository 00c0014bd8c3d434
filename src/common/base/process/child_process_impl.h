// The platform part of a ChildProcess (process.h). process_posix.cpp and process_win.cpp each
// derive their child from Impl; process.cpp forwards ChildProcess's calls to it and keeps the
// rules that hold on every platform: communicate() once, no wait() after reap(), and a child
// that is given up is terminated and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/base/process/process.h"

namespace qel::process {

class ChildProcess::Impl {
 public:
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  [[nodiscard]] virtual std::uint32_t id() const noexcept = 0;
  // Called at most once.
  virtual std::expected<Output, std::error_code> communicate(
      std::optional<std::string_view> input) = 0;
  // Never called after reap().
  virtual std::expected<int, std::error_code> wait() = 0;
  // Sets `reaped`; does nothing once it is set.
  virtual void reap() noexcept = 0;
  // Both do nothing once `reaped` is set.
  virtual void terminate() const noexcept = 0;
  virtual void stop(std::chrono::nanoseconds grace) const noexcept = 0;

  bool reaped = false;        // the process id is released: nothing may reach the process now
  bool communicated = false;  // communicate() was called
};

}  // namespace qel::process
