#include "common/sync/in_place/pull.h"

#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/in_place/replay.h"
#include "common/sync/sync_operations.h"
#include "common/sync/working_copy/commands.h"
#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/refs.h"

namespace qel {
namespace {

using Refusal = SyncError::Refusal;

enum class Move {
  kMoved,     // the branch, the index and the working tree are at the new commit
  kInTheWay,  // git changed nothing: a path it would write holds changes (or an untracked file)
  kRefMoved,  // the branch moved meanwhile; the index and working tree were put back
};

struct MoveResult {
  Move move = Move::kMoved;
  std::string said;  // git's words when something was in the way
};

std::string stderr_of(const GitResult& result) {
  const auto* nonzero = std::get_if<GitError::Nonzero>(&result.error().kind);
  return nonzero != nullptr ? nonzero->stderr_text : std::string();
}

// The paths git names in its refusal to move ("error: Entry 'notes.md' not uptodate. Cannot
// merge.", "error: Untracked working tree file 'x' would be overwritten by merge.").
std::vector<std::string> paths_in_the_way(std::string_view said) {
  std::vector<std::string> paths;
  while (!said.empty()) {
    const std::size_t end = said.find('\n');
    const std::string_view line = said.substr(0, end);
    said = end == std::string_view::npos ? std::string_view() : said.substr(end + 1);
    const std::size_t open = line.find('\'');
    const std::size_t close = line.rfind('\'');
    if (open != std::string_view::npos && close > open) {
      paths.emplace_back(line.substr(open + 1, close - open - 1));
    }
  }
  return paths;
}

// Whether the working copy still is as the gate found it: the branch checked out and no
// operation of a person's begun meanwhile. A refusal otherwise.
std::expected<void, SyncError> still_on_branch(const SyncGate& gate) {
  const std::string where = quote_escaped(path_to_text_lossy(gate.repo()));
  if (!operations_in_progress(gate.layout().git_dir).empty()) {
    return std::unexpected(refusal(Refusal::kOperationInProgress,
                                   "an operation of git's began in " + where +
                                       " while the sync ran: finish it, then sync again"));
  }
  const std::expected<Head, std::string> head = read_head(gate.layout(), gate.steps());
  if (!head || head->kind != Head::Kind::kRef || head->name != "refs/heads/" + gate.branch()) {
    return std::unexpected(refusal(Refusal::kNotCheckedOut, "branch " + quoted_text(gate.branch()) +
                                                                " is no longer checked out in " +
                                                                where +
                                                                ": check it out, then sync again"));
  }
  return {};
}

// The move from `old` to `to` (in_place/pull.h).
std::expected<MoveResult, GitError> move_branch(const SyncGate& gate, const std::string& old,
                                                const std::string& to) {
  const auto limit = gate.limits().rebase;
  // A stop request is honoured before the move and after it, never inside it: git would leave
  // the working tree half moved. Files whose times changed but whose content did not would count as
  // changes to the move.
  GitResult refreshed = gate.steps().run("move", {"update-index", "-q", "--refresh"}, limit);
  if (!refreshed && !is_nonzero(refreshed)) {
    return std::unexpected(refreshed.error());
  }
  GitResult tree = gate.steps().run_to_end("move", {"read-tree", "-m", "-u", old, to}, limit);
  if (is_nonzero(tree)) {
    return MoveResult{Move::kInTheWay, stderr_of(tree)};
  }
  if (!tree) {
    return std::unexpected(tree.error());
  }
  GitResult ref = gate.steps().run_to_end("move",
                                          {"update-ref", "-m", "sync: onto origin/" + gate.branch(),
                                           "refs/heads/" + gate.branch(), to, old},
                                          gate.limits().branch_check);
  if (ref) {
    return MoveResult{};
  }
  // The branch moved since the sync read it (or the run was cut short): the index and the
  // working tree go back to where the branch's commit is.
  const auto now = ref_id(gate.steps(), gate.layout(), "refs/heads/" + gate.branch());
  if (now && *now && **now == to) {
    return MoveResult{};
  }
  GitResult back = gate.steps().run_to_end("move", {"read-tree", "-m", "-u", to, old}, limit);
  if (!back) {
    return std::unexpected(GitError{GitError::Nonzero{
        "the branch " + quoted_text(gate.branch()) +
        " moved while the sync updated the working tree, which could not be put back: " +
        to_diagnostic_string(back.error())}});
  }
  if (!ref && !is_nonzero(ref)) {
    return std::unexpected(ref.error());
  }
  return MoveResult{Move::kRefMoved, {}};
}

SyncError in_the_way(const SyncGate& gate, const std::string& said) {
  const std::vector<std::string> paths = paths_in_the_way(said);
  return refusal(Refusal::kLocalChangesInTheWay,
                 "origin/" + decode_utf8_lossy(gate.branch()) + " changed " +
                     (paths.empty() ? std::string("files") : quoted_paths(paths)) + ", which " +
                     (paths.size() == 1 ? "holds" : "hold") + " changes not committed in " +
                     quote_escaped(path_to_text_lossy(gate.repo())) +
                     "; the sync changed nothing: commit them, or sync with --commit, then sync "
                     "again");
}

SyncError being_edited(const SyncGate& gate) {
  return refusal(Refusal::kBeingEdited,
                 "the working copy " + quote_escaped(path_to_text_lossy(gate.repo())) +
                     " is being edited: files were saved again each time the sync was about to "
                     "bring origin's changes in, so it brought nothing in; it syncs once the "
                     "saves stop");
}

}  // namespace

std::expected<bool, SyncError> pull_in_place(SyncGate& gate,
                                             const std::optional<std::string>& commit_message,
                                             bool push_follows) {
  SyncReport& report = gate.steps().report();
  const std::string heads = "refs/heads/" + gate.branch();
  const std::string tracking = "refs/remotes/origin/" + gate.branch();
  const auto commit = [&]() -> std::expected<bool, SyncError> {
    const SyncStage stage = report.stage;
    report.stage = SyncStage::kCommit;
    auto committed = commit_through(gate, *commit_message);
    if (committed) {
      report.stage = stage;
    }
    return committed;
  };
  if (commit_message) {
    if (auto committed = commit(); !committed) {
      return std::unexpected(std::move(committed).error());
    }
  }
  report.stage = SyncStage::kPull;
  auto tracking_before = ref_id(gate.steps(), gate.layout(), tracking);
  if (!tracking_before) {
    return std::unexpected(std::move(tracking_before).error());
  }
  GitResult fetched = gate.steps().run("fetch", fetch_command(gate.branch()), gate.limits().fetch);
  if (!fetched) {
    return std::unexpected(std::move(fetched).error());
  }
  const auto fail = [&](SyncError error) -> std::expected<bool, SyncError> {
    gate.record(std::unexpected(error));
    return std::unexpected(std::move(error));
  };

  std::optional<std::string> remote;
  std::optional<std::string> local;
  for (int attempt = 1;; ++attempt) {
    auto branch_commit = ref_id(gate.steps(), gate.layout(), heads);
    auto tracking_commit = ref_id(gate.steps(), gate.layout(), tracking);
    if (!branch_commit || !tracking_commit) {
      return fail(!branch_commit ? branch_commit.error() : tracking_commit.error());
    }
    local = std::move(*branch_commit);
    remote = std::move(*tracking_commit);
    if (!remote) {
      break;  // origin has no such branch: nothing to bring in
    }
    if (!local) {
      // A branch without a commit yet has nothing to lose: it takes origin's (git keeps
      // untracked files and staged changes or refuses).
      GitResult merged = gate.steps().run("fast-forward", fast_forward_command(gate.branch()),
                                          gate.limits().rebase);
      if (!merged) {
        return fail(std::move(merged).error());
      }
      local = remote;
      break;
    }
    auto replayed = replay_onto_remote(gate.steps(), gate.branch(), *local, *remote);
    if (!replayed) {
      return fail(std::move(replayed).error());
    }
    if (replayed->commit == *local) {
      break;
    }
    if (auto still = still_on_branch(gate); !still) {
      return std::unexpected(std::move(still).error());
    }
    auto moved = move_branch(gate, *local, replayed->commit);
    if (!moved) {
      return fail(std::move(moved).error());
    }
    if (moved->move == Move::kMoved) {
      report.settlements.insert(report.settlements.end(),
                                std::make_move_iterator(replayed->settlements.begin()),
                                std::make_move_iterator(replayed->settlements.end()));
      // As a checkout of the branch runs it; what it says or exits with changes nothing.
      static_cast<void>(gate.steps().run(
          "hook",
          {"hook", "run", "--ignore-missing", "post-checkout", "--", *local, replayed->commit, "1"},
          gate.limits().commit));
      local = std::move(replayed->commit);
      if (gate.stop_requested()) {
        return cancelled();  // the move was let finish; the next sync pushes
      }
      break;
    }
    // Another git holding the index is no save: its failure is the sync's.
    if (moved->move == Move::kInTheWay && moved->said.find("index.lock") != std::string::npos) {
      return fail(GitError{GitError::Nonzero{moved->said}});
    }
    if (moved->move == Move::kInTheWay && !commit_message) {
      return std::unexpected(in_the_way(gate, moved->said));
    }
    if (attempt >= kMoveAttempts) {
      return std::unexpected(being_edited(gate));
    }
    if (moved->move == Move::kInTheWay) {
      // What was saved goes into this sync (a file being rewritten may show nothing new).
      if (auto committed = commit(); !committed) {
        return std::unexpected(std::move(committed).error());
      }
    }
  }

  const bool needs_push = local && local != remote;
  gate.set_completes(!push_follows || !needs_push);
  gate.record(std::string());
  if (gate.steps().wants_report() && remote) {
    auto in = count_commits(gate.steps(), remote, *tracking_before);
    if (!in) {
      return std::unexpected(std::move(in).error());
    }
    report.commits_in += *in;
  }
  return needs_push;
}

}  // namespace qel
