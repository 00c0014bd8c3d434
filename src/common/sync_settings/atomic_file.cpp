/*
 * Follows a chain of symbolic links one hop at a time and returns the path where it ends, even
 * when nothing exists there.
 */
#include "common/sync_settings/atomic_file.h"

namespace qel {

std::expected<std::filesystem::path, std::error_code> link_target(
    const std::filesystem::path& path) {
  // Same bound as the kernel's ELOOP limit for path resolution.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(current, error);
    // A missing entry ends the chain normally, since is_symlink is then false.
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
    // A relative target counts from the link's own directory: /a/l holding "b" leads to /a/b.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace qel
