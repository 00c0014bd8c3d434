// The platform's half of a TreeWatch: tree_watch_linux.cpp and tree_watch_win.cpp each derive
// one class from it, and tree_watch.cpp forwards the watch's calls to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <system_error>

#include "tree_watch.h"

namespace qel::watch {

class TreeWatch::Impl {
 public:
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  // TreeWatch::wait and TreeWatch::watched_directories.
  [[nodiscard]] virtual std::expected<TreeChanges, std::error_code> wait(
      std::optional<std::chrono::steady_clock::time_point> until, const std::stop_token& stop) = 0;
  [[nodiscard]] virtual std::size_t watched_directories() const noexcept = 0;
};

}  // namespace qel::watch
