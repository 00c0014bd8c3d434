#include <system_error>

#include "common/sync/rebase/recovery.h"
#include "common/sync/working_copy/layout.h"
#include "qel/sync/sync_options.h"
#include "qel/sync/working_copy.h"

namespace qel {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> find_working_copy(const fs::path& dir) {
  std::error_code error;
  fs::path at = fs::absolute(dir, error);
  if (error) {
    return std::unexpected("cannot make the path absolute: " + error.message());
  }
  at = at.lexically_normal();
  // "/a/b/." becomes "/a/b/": the top is named without the separator at its end.
  if (!at.has_filename() && at.has_relative_path()) {
    at = at.parent_path();
  }
  while (true) {
    if (fs::exists(fs::symlink_status(at / ".git", error))) {
      return at;
    }
    if (!at.has_relative_path()) {
      return std::unexpected("no \".git\" in it or any directory above it");
    }
    at = at.parent_path();
  }
}

std::expected<std::string, std::string> checked_out_branch(const fs::path& repo) {
  const std::expected<WorkingCopyLayout, std::string> layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  const SyncOptions options;
  return branch_of(head_after_own_rebase(*layout, Steps(options, repo)));
}

}  // namespace qel
