#include "qel/sync/push_pull.h"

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
#include "common/sync/working_copy/refs.h"
#include "qel/git/run_git.h"

namespace qel {
namespace {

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
  const Steps& steps = gate.steps();
  const WorkingCopyLayout& layout = gate.layout();
  const std::string& branch = gate.branch();
  const SyncTimeLimits& limits = gate.limits();
  const std::string tracking_ref = "refs/remotes/origin/" + branch;
  SyncReport& report = steps.report();
  const bool counting = steps.wants_report();

  std::optional<std::string> tracking_before;
  if (counting) {
    auto before = ref_id(steps, layout, tracking_ref);
    if (!before) {
      return std::unexpected(std::move(before).error());
    }
    tracking_before = std::move(*before);
  }
  // Whether git made a stash entry, found nothing to stash or failed, the pull goes on; the
  // stash ref says which.
  const auto stash_before = ref_id(steps, layout, "refs/stash");
  if (is_cancelled(steps.run("stash", {"stash", "--include-untracked"}, limits.stash))) {
    return cancelled();
  }
  if (auto stash_after = ref_id(steps, layout, "refs/stash");
      stash_before && stash_after && *stash_after && *stash_after != *stash_before) {
    report.stashed = std::move(**stash_after);
  }
  GitResult fetched = steps.run("fetch", fetch_command(branch), limits.fetch);
  if (!fetched) {
    return std::unexpected(std::move(fetched).error());
  }
  // The rebase cannot move the remote-tracking branch: read once, for the counts.
  std::optional<std::string> tracking_after;
  if (counting) {
    auto after = ref_id(steps, layout, tracking_ref);
    if (!after) {
      return std::unexpected(std::move(after).error());
    }
    tracking_after = std::move(*after);
  }
  // A branch without a commit cannot be rebased; it has no local commits to lose either, so
  // it takes the remote's (git keeps untracked files and staged changes or refuses). The ref
  // files say which, without a git run.
  auto branch_commit = ref_id(steps, layout, "refs/heads/" + branch);
  if (!branch_commit) {
    return std::unexpected(std::move(branch_commit).error());
  }
  std::expected<std::string, SyncError> settled = [&]() -> std::expected<std::string, SyncError> {
    if (!*branch_commit) {
      return steps.run("fast-forward", fast_forward_command(branch), limits.rebase);
    }
    const std::filesystem::path& git_dir = gate.layout().git_dir;
    // The hunks -X theirs will settle, when both sides have commits (rebase/conflicts.h).
    std::vector<Settlement> hunks;
    if (counting) {
      auto predicted = hunks_theirs_will_settle(
          PullTips{tracking_before.value_or(""), tracking_after.value_or(""), **branch_commit},
          steps);
      if (!predicted) {
        return std::unexpected(std::move(predicted).error());
      }
      hunks = std::move(*predicted);
    }
    // The mark names the commit the rebase starts from, as git's rebase state will.
    const bool marked =
        write_own_rebase_mark(git_dir, RebaseState{"refs/heads/" + branch, **branch_commit});
    GitResult rebased = steps.run("rebase", rebase_command(branch), limits.rebase);
    // A stop is settled and continued, or undone (rebase/conflicts.h).
    std::expected<std::string, SyncError> finished =
        finish_pull_rebase(branch, layout, steps, std::move(rebased), std::move(hunks));
    if (marked && !read_rebase_state(git_dir)) {
      remove_own_rebase_mark(git_dir);
    }
    return finished;
  }();
  // A cancelled rebase stays in progress, marked, for the next pull to undo.
  gate.record(settled);
  if (settled && counting) {
    auto in = count_commits(steps, tracking_after, tracking_before);
    if (!in) {
      return std::unexpected(std::move(in).error());
    }
    report.commits_in += *in;
  }
  return without_output(std::move(settled));
}

}  // namespace

std::expected<void, SyncError> push_through(SyncGate& gate) {
  std::optional<std::string> tip;
  std::optional<std::string> tracking;
  if (gate.steps().wants_report()) {
    auto local = ref_id(gate.steps(), gate.layout(), "refs/heads/" + gate.branch());
    auto remote = ref_id(gate.steps(), gate.layout(), "refs/remotes/origin/" + gate.branch());
    if (!local || !remote) {
      return std::unexpected(!local ? local.error() : remote.error());
    }
    tip = std::move(*local);
    tracking = std::move(*remote);
  }
  GitResult pushed = gate.steps().run("push", push_command(gate.branch()), gate.limits().push);
  gate.record(pushed);
  if (pushed && gate.steps().wants_report()) {
    // Counted after the push, whose success says the remote now has `tip`: what was not in
    // the remote-tracking branch went out.
    auto out = count_commits(gate.steps(), tip, tracking);
    if (!out) {
      return std::unexpected(std::move(out).error());
    }
    gate.steps().report().commits_out += *out;
    gate.steps().report().published = gate.steps().report().published || !tracking;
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
