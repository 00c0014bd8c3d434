#include "qel/sync/push_pull.h"

#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/text/utf8.h"
#include "common/sync/gate/gate.h"
#include "common/sync/rebase/conflicts.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/sync_operations.h"
#include "common/sync/working_copy/commands.h"
#include "common/sync/working_copy/layout.h"
#include "qel/git/run_git.h"

namespace qel {
namespace {

// `rev-parse --verify --quiet` says nothing and fails when the ref does not exist; any other
// failure (no repository, a time-out) is not taken for a missing ref.
bool names_nothing(const GitResult& result) {
  if (result) {
    return false;
  }
  const auto* nonzero = std::get_if<GitError::Nonzero>(&result.error().kind);
  return nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty();
}

std::expected<void, SyncError> without_output(std::expected<std::string, SyncError>&& result) {
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return {};
}

std::expected<void, SyncError> out_of_memory() {
  return std::unexpected(
      GitError{GitError::Io{std::make_error_code(std::errc::not_enough_memory)}});
}

std::expected<void, SyncError> pull_steps(SyncGate& gate) {
  const std::string& repo_text = gate.repo_text();
  const std::string& branch = gate.branch();
  const SyncTimeLimits& limits = gate.limits();
  const std::string tracking_ref = "refs/remotes/origin/" + branch;
  SyncReport& report = gate.report();
  const bool counting = gate.wants_report();

  std::optional<std::string> tracking_before;
  if (counting) {
    auto before = ref_id(gate, tracking_ref);
    if (!before) {
      return std::unexpected(std::move(before).error());
    }
    tracking_before = std::move(*before);
  }
  // Whether git made a stash entry, found nothing to stash or failed, the pull goes on; the
  // stash ref says which.
  const auto stash_before = ref_id(gate, "refs/stash");
  if (is_cancelled(gate.run("stash", stash_command(repo_text), limits.stash))) {
    return cancelled();
  }
  if (auto stash_after = ref_id(gate, "refs/stash");
      stash_before && stash_after && *stash_after && *stash_after != *stash_before) {
    report.stashed = std::move(**stash_after);
  }
  GitResult fetched = gate.run("fetch", fetch_command(repo_text, branch), limits.fetch);
  if (!fetched) {
    return std::unexpected(std::move(fetched).error());
  }
  // A branch without a commit cannot be rebased; it has no local commits to lose either, so
  // it takes the remote's (git keeps untracked files and staged changes or refuses). The ref
  // files say which, without a git run.
  auto branch_commit = ref_id(gate, "refs/heads/" + branch);
  if (!branch_commit) {
    return std::unexpected(std::move(branch_commit).error());
  }
  std::expected<std::string, SyncError> settled = [&]() -> std::expected<std::string, SyncError> {
    if (!*branch_commit) {
      return gate.run("fast-forward", fast_forward_command(repo_text, branch), limits.rebase);
    }
    const std::filesystem::path& git_dir = gate.layout().git_dir;
    // The hunks -X theirs will settle, when both sides have commits (conflicts.h).
    std::vector<Settlement> hunks;
    if (counting) {
      auto tracking_after = ref_id(gate, tracking_ref);
      if (!tracking_after) {
        return std::unexpected(std::move(tracking_after).error());
      }
      auto predicted = hunks_theirs_will_settle(
          gate.repo(),
          PullTips{tracking_before.value_or(""), tracking_after->value_or(""), **branch_commit},
          gate.steps());
      if (!predicted) {
        return std::unexpected(std::move(predicted).error());
      }
      hunks = std::move(*predicted);
    }
    // The mark names the commit the rebase starts from, as git's rebase state will.
    const bool marked =
        write_own_rebase_mark(git_dir, RebaseState{"refs/heads/" + branch, **branch_commit});
    GitResult rebased = gate.run("rebase", rebase_command(repo_text, branch), limits.rebase);
    // A stop is settled and continued, or undone (conflicts.h).
    std::expected<std::string, SyncError> finished =
        finish_pull_rebase(branch, gate.repo(), git_dir, gate.steps(), std::move(rebased),
                           std::move(hunks), counting ? &report : nullptr);
    if (marked && !read_rebase_state(git_dir)) {
      remove_own_rebase_mark(git_dir);
    }
    return finished;
  }();
  // A cancelled rebase stays in progress, marked, for the next pull to undo.
  gate.record(settled);
  if (settled && counting) {
    auto tracking_after = ref_id(gate, tracking_ref);
    if (!tracking_after) {
      return std::unexpected(std::move(tracking_after).error());
    }
    auto in = count_commits(gate, *tracking_after, tracking_before);
    if (!in) {
      return std::unexpected(std::move(in).error());
    }
    report.commits_in += *in;
  }
  return without_output(std::move(settled));
}

}  // namespace

std::expected<std::uint64_t, GitError> count_commits(const SyncGate& gate,
                                                     const std::optional<std::string>& from,
                                                     const std::optional<std::string>& without) {
  if (!from || from == without) {
    return 0;
  }
  std::vector<std::string> args{"-C", gate.repo_text(), "rev-list", "--count", *from};
  if (without) {
    args.push_back("^" + *without);
  }
  GitResult counted = gate.run("count", args, gate.limits().branch_check);
  if (!counted) {
    return std::unexpected(std::move(counted).error());
  }
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(counted->data(), counted->data() + counted->size(), value);
  if (error != std::errc() || end != counted->data() + counted->size()) {
    return std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::bad_message)}});
  }
  return value;
}

std::expected<std::optional<std::string>, GitError> ref_id(const SyncGate& gate,
                                                           std::string_view ref) {
  if (auto read = read_ref(gate.layout(), ref)) {
    return std::move(*read);
  }
  GitResult asked =
      gate.run("ref", {"-C", gate.repo_text(), "rev-parse", "-q", "--verify", std::string(ref)},
               gate.limits().branch_check);
  if (asked) {
    return std::optional<std::string>(std::move(*asked));
  }
  if (names_nothing(asked)) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(asked).error());
}

std::expected<void, SyncError> push_through(SyncGate& gate) {
  std::optional<std::string> tip;
  std::optional<std::string> tracking;
  if (gate.wants_report()) {
    auto local = ref_id(gate, "refs/heads/" + gate.branch());
    auto remote = ref_id(gate, "refs/remotes/origin/" + gate.branch());
    if (!local || !remote) {
      return std::unexpected(!local ? local.error() : remote.error());
    }
    tip = std::move(*local);
    tracking = std::move(*remote);
  }
  GitResult pushed =
      gate.run("push", push_command(gate.repo_text(), gate.branch()), gate.limits().push);
  gate.record(pushed);
  if (pushed && gate.wants_report()) {
    // Counted after the push, whose success says the remote now has `tip`: what was not in
    // the remote-tracking branch went out.
    auto out = count_commits(gate, tip, tracking);
    if (!out) {
      return std::unexpected(std::move(out).error());
    }
    gate.report().commits_out += *out;
    gate.report().published = gate.report().published || !tracking;
  }
  return without_output(std::move(pushed));
}

std::expected<void, SyncError> pull_through(SyncGate& gate) {
  return pull_steps(gate);
}

// Only building texts and argument lists can run out of memory here: run_git and the writers
// of the record never throw it.
std::expected<void, SyncError> push_branch(std::string_view branch,
                                           const std::filesystem::path& repo,
                                           const SyncOptions& options) try {
  std::expected<SyncGate, SyncError> gate =
      SyncGate::open("push branch " + quoted_text(branch), repo, HeadRule::kNone, branch, options);
  if (!gate) {
    return std::unexpected(std::move(gate).error());
  }
  std::expected<void, SyncError> pushed = push_through(*gate);
  gate->flush_records();
  return pushed;
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

std::expected<void, SyncError> pull_branch(std::string_view branch,
                                           const std::filesystem::path& repo,
                                           const SyncOptions& options) try {
  std::expected<SyncGate, SyncError> gate = SyncGate::open(
      "pull branch " + quoted_text(branch), repo, HeadRule::kThisBranch, branch, options);
  if (!gate) {
    return std::unexpected(std::move(gate).error());
  }
  std::expected<void, SyncError> pulled = pull_through(*gate);
  gate->flush_records();
  return pulled;
} catch (const std::bad_alloc&) {
  return out_of_memory();
}

}  // namespace qel
