#include "qel/sync/commit.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/text/utf8.h"
#include "common/sync/gate/gate.h"
#include "common/sync/sync_operations.h"
#include "common/sync/working_copy/status_entries.h"
#include "qel/git/run_git.h"

namespace qel {

namespace {

// How often a commit that met a file being written is tried again.
constexpr int kCommitAttempts = 5;

// git read a file while it was being written: its size changed under it (on Windows the map of
// a file cut short fails), or it passed through its committed content, so that git found
// nothing to commit (which it says on standard output alone) though the look before and after
// finds a change.
bool met_a_file_being_written(const GitError& error) {
  const auto* nonzero = std::get_if<GitError::Nonzero>(&error.kind);
  if (nonzero == nullptr) {
    return false;
  }
  const std::string& said = nonzero->stderr_text;
  return said.find("short read while indexing") != std::string::npos ||
         said.find("mmap failed") != std::string::npos || trim_unicode_white_space(said).empty();
}

std::expected<bool, GitError> commit_once(SyncGate& gate, std::string_view message) {
  const auto git = [&](std::string_view step, const std::vector<std::string>& args) {
    return gate.steps().run(step, args, gate.limits().commit);
  };

  // Ignored files are not listed; untracked ones are, a directory of them as one entry.
  GitResult status = git("status", {"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (!status) {
    return std::unexpected(std::move(status).error());
  }
  const LocalChanges changes = read_local_changes(*status);
  if (!changes.any) {
    return false;
  }
  const std::vector<std::string> commit = {"commit", "--quiet", "--no-edit", "-m",
                                           std::string(message)};
  // A file rewritten in place passes through its committed content: git then finds nothing to
  // commit and says so on standard output, failing. A second look tells that from a refusal.
  const auto nothing_left = [&](const GitResult& failed) {
    if (!std::holds_alternative<GitError::Nonzero>(failed.error().kind)) {
      return false;
    }
    GitResult again = git("status", {"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
    return again && !read_local_changes(*again).any;
  };
  if (!changes.untracked && !changes.unmerged) {
    // Only tracked paths changed: `commit --all` stages them in a lock file of the index, which
    // git drops when it makes no commit, so the person's index stays as it was on a refusal.
    std::vector<std::string> all = commit;
    all.insert(all.begin() + 1, "--all");
    if (GitResult committed = git("commit", std::move(all)); !committed) {
      if (nothing_left(committed)) {
        return false;
      }
      return std::unexpected(std::move(committed).error());
    }
    gate.steps().report().committed = true;
    return true;
  }
  // What was staged before, to put back when the commit is refused. It also refuses an index
  // with unresolved conflicts, which `add --all` would otherwise settle with the markers in.
  GitResult staged_tree = git("write-tree", {"write-tree"});
  if (!staged_tree) {
    return std::unexpected(std::move(staged_tree).error());
  }
  // --all stages deletions and new files too, in the whole working copy.
  if (GitResult added = git("add", {"add", "--all"}); !added) {
    return std::unexpected(std::move(added).error());
  }
  GitResult committed = git("commit", commit);
  if (!committed) {
    // git made no commit: leave the index as the person had it, not with everything staged.
    if (std::holds_alternative<GitError::Nonzero>(committed.error().kind)) {
      static_cast<void>(git("read-tree", {"read-tree", *staged_tree}));
    }
    if (nothing_left(committed)) {
      return false;
    }
    return std::unexpected(std::move(committed).error());
  }
  gate.steps().report().committed = true;
  return true;
}

}  // namespace

std::expected<bool, SyncError> commit_through(SyncGate& gate, std::string_view message) {
  for (int attempt = 1;; ++attempt) {
    std::expected<bool, GitError> committed = commit_once(gate, message);
    if (committed) {
      return *committed;
    }
    if (!met_a_file_being_written(committed.error())) {
      return std::unexpected(std::move(committed).error());
    }
    if (attempt == kCommitAttempts) {
      return std::unexpected(refusal(
          SyncError::Refusal::kBeingEdited,
          "the working copy " + quoted_text(gate.steps().repo_text()) +
              " is being edited: a file was being written each time the sync committed, so it "
              "committed nothing; it syncs once the saves stop"));
    }
  }
}

std::expected<bool, SyncError> commit_local_changes(const std::filesystem::path& repo,
                                                    std::string_view message,
                                                    const SyncOptions& options) {
  std::expected<SyncGate, SyncError> gate =
      SyncGate::open("commit the local changes", repo, HeadRule::kAnyBranch, {}, options);
  if (!gate) {
    return std::unexpected(std::move(gate).error());
  }
  std::expected<bool, SyncError> committed = commit_through(*gate, message);
  gate->flush_records();
  return committed;
}

}  // namespace qel
