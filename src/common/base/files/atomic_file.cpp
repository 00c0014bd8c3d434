/*
 * Resolves the path of an update and names its temporary files, for the platform code to act on.
 * replace_target follows links through link_target and splits off the directory; temp_file_name
 * and is_temp_file_name share one prefix, so cleanup recognises what naming produced. A
 * process-wide atomic switch tells writers whether to try unnamed files first.
 */
#include "common/base/files/atomic_file.h"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "common/base/files/atomic_file_detail.h"
#include "common/base/files/atomic_file_testing.h"

namespace qel {

std::expected<std::filesystem::path, std::error_code> link_target(
    const std::filesystem::path& path) {
  // Same bound as the kernel's ELOOP limit for path resolution.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(current, error);
    // A missing file is a valid result, returned below as a non-link, so that an update can create
    // it.
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected(error);
    }
    if (!std::filesystem::is_symlink(status)) {
      return current;
    }
    std::filesystem::path next = std::filesystem::read_symlink(current, error);
    if (error) {
      return std::unexpected(error);
    }
    // A link /a/s to b/f leads to /a/b/f, whatever the current directory is.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

namespace detail {

std::expected<ReplaceTarget, std::error_code> replace_target(const std::filesystem::path& path) {
  auto file = link_target(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::filesystem::path dir = file->parent_path();
  // A bare "settings.json" has an empty parent path, which cannot be opened as a directory.
  if (dir.empty()) {
    dir = ".";
  }
  return ReplaceTarget{std::move(*file), std::move(dir)};
}

namespace {

std::filesystem::path temp_name_prefix(const std::filesystem::path& file_name) {
  std::filesystem::path prefix = ".";
  prefix += file_name;
  prefix += ".tmp-";
  return prefix;
}

}  // namespace

std::filesystem::path temp_file_name(const std::filesystem::path& file_name,
                                     std::uint64_t process_id, unsigned attempt) {
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::path name = temp_name_prefix(file_name);
  // Process 812, count 3, ticks 1000 and attempt 0 give ".settings.json.tmp-812-1003-0", since 3 ^
  // 1000 is 1003.
  name += std::to_string(process_id) + "-" + std::to_string(counter.fetch_add(1) ^ ticks) + "-" +
          std::to_string(attempt);
  return name;
}

bool is_temp_file_name(const std::filesystem::path& name, const std::filesystem::path& file_name) {
  // Only the prefix is compared, so leftovers of other processes match too.
  return name.native().starts_with(temp_name_prefix(file_name).native());
}

}  // namespace detail

namespace {
std::atomic<bool> unnamed_temp_files{true};
}  // namespace

namespace detail {

bool unnamed_temp_files_enabled() noexcept {
  return unnamed_temp_files.load();
}

}  // namespace detail

namespace test_hooks {

bool set_unnamed_temp_files(bool enabled) noexcept {
  // Returns the previous setting, so a test can restore it.
  return unnamed_temp_files.exchange(enabled);
}

}  // namespace test_hooks
}  // namespace qel
