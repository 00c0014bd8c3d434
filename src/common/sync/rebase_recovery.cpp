#include "common/sync/rebase_recovery.h"

#include <new>
#include <system_error>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/working_copy.h"
#include "qel/git/run_git.h"
#include "qel/sync/outcome.h"

namespace qel {
namespace {

constexpr std::string_view kGitdirPrefix = "gitdir:";

// "Exists" means the file system reports metadata for it; an entry it cannot examine does not
// count.
bool has_rebase_mark(const std::filesystem::path& git_dir) {
  std::error_code error;
  return std::filesystem::exists(git_dir / "rebase-merge", error) ||
         std::filesystem::exists(git_dir / "rebase-apply", error);
}

}  // namespace

std::vector<std::string> gitdir_paths(std::string_view file_text) {
  std::vector<std::string> paths;
  if (!is_valid_utf8(file_text)) {
    return paths;
  }
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    // A carriage return before the line feed is white space, so trimming drops it.
    const std::string_view line = trim_unicode_white_space(file_text.substr(0, end));
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    if (!line.starts_with(kGitdirPrefix)) {
      continue;
    }
    const std::string_view path = trim_unicode_white_space(line.substr(kGitdirPrefix.size()));
    if (!path.empty()) {
      paths.emplace_back(path);
    }
  }
  return paths;
}

bool linked_gitdir_rebase_in_progress(const std::filesystem::path& repo) {
  try {
    // A ".git" file is a line or two: a larger one is not read whole and names nothing.
    const auto text = read_git_file(repo / ".git");
    if (!text) {
      return false;
    }
    for (const std::string& path : gitdir_paths(*text)) {
      if (has_rebase_mark(path_from_text(path))) {
        return true;
      }
    }
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void recover_interrupted_rebase(const std::filesystem::path& repo) {
  recover_interrupted_rebase(repo, SyncTimeLimits{});
}

void recover_interrupted_rebase(const std::filesystem::path& repo,
                                const SyncTimeLimits& limits) try {
  const bool in_own_git_dir = has_rebase_mark(repo / ".git");
  const bool in_linked_git_dir = linked_gitdir_rebase_in_progress(repo);
  if (!in_own_git_dir && !in_linked_git_dir) {
    return;
  }
  const std::vector<std::string> args = rebase_abort_command(path_to_text_lossy(repo));
  // Whatever the abort did, the pull goes on; a mark that stays is counted again next time.
  static_cast<void>(run_git(args, std::nullopt, limits.rebase_abort));
  record_recovered_abort();
} catch (const std::bad_alloc&) {
  // Out of memory before the abort ran: nothing was done, and the pull goes on.
}

}  // namespace qel
