#include "qel/sync/sync.h"

#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/base/text/utf8.h"
#include "common/sync/gate/gate.h"
#include "common/sync/in_place/pull.h"
#include "common/sync/sync_operations.h"
#include "common/sync/working_copy/refs.h"
#include "qel/sync/outcome.h"

namespace qel {
namespace {

using Refusal = SyncError::Refusal;

bool is_stale_push(const std::expected<void, SyncError>& pushed) {
  if (pushed) {
    return false;
  }
  const GitError* failed = git_error(pushed.error());
  const auto* nonzero = failed == nullptr ? nullptr : std::get_if<GitError::Nonzero>(&failed->kind);
  return nonzero != nullptr && is_push_rejected_as_stale(nonzero->stderr_text);
}

enum class OriginBranch { kPresent, kAbsent, kUnknown };

// Whether origin has the gate's branch: `ls-remote --exit-code` exits with status 2 and says
// nothing when no ref matches; any other failure tells nothing.
OriginBranch origin_branch(const SyncGate& gate) {
  const GitResult listed = gate.steps().run(
      "ls-remote", {"ls-remote", "--exit-code", "origin", "refs/heads/" + gate.branch()},
      gate.limits().fetch);
  if (listed) {
    return OriginBranch::kPresent;
  }
  const auto* nonzero = std::get_if<GitError::Nonzero>(&listed.error().kind);
  return nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty()
             ? OriginBranch::kAbsent
             : OriginBranch::kUnknown;
}

// A pull whose fetch found no branch on origin: a branch origin never had is published by the
// push that follows; one that origin had (its remote-tracking branch is still here) was deleted
// there, and is not brought back unasked. Returns whether the push should go on.
std::expected<bool, SyncError> origin_lacks_branch(SyncGate& gate) {
  if (gate.steps().last_step() != "fetch" || origin_branch(gate) != OriginBranch::kAbsent) {
    return false;
  }
  const auto tracking = ref_id(gate.steps(), gate.layout(), "refs/remotes/origin/" + gate.branch());
  if (!tracking) {
    return std::unexpected(tracking.error());
  }
  if (*tracking) {
    return std::unexpected(refusal(
        Refusal::kDeletedOnOrigin,
        "branch " + quoted_text(gate.branch()) +
            " was deleted on origin after this working copy fetched it (origin/" +
            decode_utf8_lossy(gate.branch()) + " was at " + **tracking +
            "): push it to publish it again, or delete the remote-tracking branch ('git branch "
            "-dr origin/" +
            decode_utf8_lossy(gate.branch()) + "') and sync again"));
  }
  return true;
}

// The pull of a sync (in_place/pull.h), and whether a push should follow. A fetch that found no
// branch on origin may still be followed by the push that publishes it; any other failed fetch
// is the sync's failure and recorded as such.
std::expected<bool, SyncError> pull(SyncGate& gate, const SyncRequest& request) {
  const bool push_follows = request.mode == SyncMode::kPullAndPush;
  gate.steps().report().stage = SyncStage::kPull;
  gate.set_completes(!push_follows);
  std::expected<bool, SyncError> pulled = pull_in_place(gate, request.commit_message, push_follows);
  if (pulled || gate.steps().last_step() != "fetch") {
    return pulled;
  }
  if (push_follows) {
    const std::expected<bool, SyncError> publish = origin_lacks_branch(gate);
    if (!publish) {
      return std::unexpected(publish.error());
    }
    if (*publish) {
      gate.steps().report().published = true;
      return true;
    }
  }
  gate.record(std::unexpected(pulled.error()));
  return pulled;
}

std::expected<void, SyncError> push(SyncGate& gate) {
  gate.steps().report().stage = SyncStage::kPush;
  gate.set_completes(true);
  return push_through(gate);
}

std::expected<void, SyncError> commit_and_sync(SyncGate& gate, const SyncRequest& request) {
  if (request.mode == SyncMode::kPush) {
    return push(gate);  // a push publishes what is committed, and commits nothing
  }
  std::expected<bool, SyncError> pulled = pull(gate, request);
  if (!pulled) {
    return std::unexpected(std::move(pulled).error());
  }
  // The push runs only when the branch has commits origin lacks.
  if (request.mode == SyncMode::kPull || !*pulled) {
    return {};
  }
  std::expected<void, SyncError> pushed = push(gate);
  if (!is_stale_push(pushed)) {
    return pushed;
  }
  // Origin moved between the pull and the push: once more, and a second refusal is the failure.
  gate.steps().report().retried = true;
  pulled = pull(gate, request);
  if (!pulled) {
    return std::unexpected(std::move(pulled).error());
  }
  if (!*pulled) {
    return {};
  }
  return push(gate);
}

std::string action_words(const SyncRequest& request) {
  const std::string_view verb = request.mode == SyncMode::kPush   ? "push"
                                : request.mode == SyncMode::kPull ? "pull"
                                                                  : "sync";
  return request.branch.empty() ? std::string(verb)
                                : std::string(verb) + " branch " + quoted_text(request.branch);
}

}  // namespace

std::expected<SyncReport, SyncError> sync_branch(const std::filesystem::path& repo,
                                                 const SyncRequest& request,
                                                 const SyncOptions& options) try {
  SyncReport own;
  SyncOptions reporting = options;
  if (reporting.report == nullptr) {
    reporting.report = &own;
  }
  *reporting.report = SyncReport{};
  const HeadRule rule = request.branch.empty()            ? HeadRule::kAnyBranch
                        : request.mode == SyncMode::kPush ? HeadRule::kNone
                                                          : HeadRule::kThisBranch;
  std::expected<SyncGate, SyncError> gate =
      SyncGate::open(action_words(request), repo, rule, request.branch, reporting);
  if (!gate) {
    return std::unexpected(std::move(gate).error());
  }
  std::expected<void, SyncError> synced = commit_and_sync(*gate, request);
  gate->flush_records();
  if (!synced) {
    return std::unexpected(std::move(synced).error());
  }
  return *reporting.report;
} catch (const std::bad_alloc&) {
  return std::unexpected(
      GitError{GitError::Io{std::make_error_code(std::errc::not_enough_memory)}});
}

}  // namespace qel
