#include "common/sync/rebase/conflicts.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/rebase/undo.h"
#include "common/sync/settlement/conflict_table.h"
#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/status_entries.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// ---- The prediction: `git merge-tree --stdin -z --name-only` -----------------------------

// The informational messages of one merge-tree result: for each, "<count>", that many paths,
// the conflict type and the message. A type of content conflict is one "-X theirs" settles.
std::vector<Settlement> content_conflicts(std::string_view output, const std::string& remote) {
  const std::vector<std::string_view> part = split_nul(output);
  std::vector<Settlement> found;
  // "<clean>", "<tree>", the conflicted paths and an empty part, then the messages.
  if (part.size() < 2 || part[0] != "0") {
    return found;
  }
  std::size_t i = 2;
  while (i < part.size() && !part[i].empty()) {
    ++i;
  }
  ++i;
  std::set<std::string_view> seen;
  while (i < part.size() && !part[i].empty()) {
    std::size_t count = 0;
    for (const char c : part[i]) {
      if (c < '0' || c > '9' || count > part.size()) {
        return found;
      }
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (count == 0 || i + count + 2 >= part.size()) {
      return found;
    }
    const std::string_view path = part[i + 1];
    const std::string_view type = part[i + count + 1];
    const std::string_view message = part[i + count + 2];
    i += count + 3;
    const bool binary = type == "CONFLICT (binary)";
    if ((type != "CONFLICT (contents)" && !binary) || !seen.insert(path).second) {
      continue;
    }
    const std::string_view kind = binary                                      ? kKindBinary
                                  : message.starts_with("CONFLICT (add/add)") ? kKindAddAdd
                                                                              : kKindContent;
    found.push_back(Settlement{std::string(path), std::string(kind), SettledSide::kLocal, remote,
                               std::string(path)});
  }
  return found;
}

// ---- What a stopped rebase reports: `git status --porcelain=v2 -z` -------------------------

std::vector<Unmerged> unmerged_entries(std::string_view output) {
  const std::vector<std::string_view> part = split_nul(output);
  std::vector<Unmerged> found;
  for (std::size_t i = 0; i < part.size(); ++i) {
    std::string_view line = part[i];
    if (line.starts_with("2 ")) {
      ++i;  // a rename: its source path follows
      continue;
    }
    if (!line.starts_with("u ")) {
      continue;
    }
    // "u XY sub m1 m2 m3 mW h1 h2 h3 path": ten fields, then the path with any spaces in it.
    std::array<std::string_view, 10> field{};
    bool complete = true;
    for (std::string_view& value : field) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) {
        complete = false;
        break;
      }
      value = line.substr(0, space);
      line.remove_prefix(space + 1);
    }
    if (!complete || line.empty()) {
      continue;
    }
    found.push_back(Unmerged{std::string(field[1]),
                             {std::string(field[3]), std::string(field[4]), std::string(field[5])},
                             {std::string(field[7]), std::string(field[8]), std::string(field[9])},
                             std::string(line)});
  }
  return found;
}

// ---- Running it ----------------------------------------------------------------------------

// A run whose failure leaves the rebase as it is for the next pull: a stop request or a time
// limit cuts the pull short there.
bool cut_short(const GitResult& result) {
  return !result && (std::holds_alternative<GitError::Cancelled>(result.error().kind) ||
                     std::holds_alternative<GitError::Timeout>(result.error().kind));
}

SyncError unsettled_conflict(std::string_view branch, const std::string& repo,
                             const std::vector<std::string>& paths, std::string_view why) {
  return SyncError::Refused{
      SyncError::Refusal::kUnsettledConflict,
      "the pull of branch " + quoted_text(branch) + " in " + quote_escaped(repo) +
          " stopped on a conflict it does not settle itself in " + quoted_paths(paths) + " (" +
          std::string(why) + ") and undid its rebase: settle it with \"git rebase -X theirs " +
          "refs/remotes/origin/" + std::string(branch) +
          "\", change the paths as they should be, \"git add\" or \"git rm\" them and " +
          "\"git rebase --continue\", then sync again"};
}

class Settler {
 public:
  Settler(std::string_view branch, const WorkingCopyLayout& layout, const Steps& steps)
      : branch_(branch), layout_(layout), git_dir_(layout.git_dir), steps_(steps) {}

  std::expected<std::string, SyncError> finish(GitResult rebased, std::vector<Settlement> hunks) {
    SyncReport& report = steps_.report();
    if (!is_nonzero(rebased) || !read_rebase_state(git_dir_)) {
      if (rebased) {
        append(report, std::move(hunks));
      }
      return rebased;
    }
    static_cast<void>(claim_own_rebase(git_dir_));
    std::vector<Settlement> settled;
    std::string last_stop;
    GitResult stopped = std::move(rebased);
    for (;;) {
      GitResult status = run("settle", {"status", "--porcelain=v2", "-z", "--untracked-files=no"});
      if (!status) {
        return undo_after(std::move(status));
      }
      GitResult ids = run("settle", {"rev-parse", "HEAD", "REBASE_HEAD"});
      if (!ids) {
        return undo_after(std::move(ids));
      }
      const std::vector<Unmerged> entries = unmerged_entries(*status);
      const std::string_view both = *ids;
      const std::string head(both.substr(0, both.find('\n')));
      const std::string replayed(
          trim_unicode_white_space(both.substr(std::min(both.find('\n'), both.size()))));
      if (entries.empty()) {
        // It stopped for another reason than a conflict, most likely a file changed meanwhile
        // that git would not overwrite: that change is kept, and git's own word says why.
        if (auto kept = keep_changes_before_undo(layout_, steps_); !kept) {
          return std::unexpected(std::move(kept).error());
        }
        return undo_after(std::move(stopped));
      }
      std::vector<std::string> paths;
      for (const Unmerged& entry : entries) {
        paths.push_back(entry.path);
      }
      if (replayed == last_stop) {
        return undo_refused(paths, "git stopped there again");
      }
      last_stop = replayed;
      Plan plan = plan_settlement(entries, ConflictSides{head, replayed},
                                  [&](std::string_view path) { return is_directory(path); });
      if (!plan.unsettled.empty()) {
        return undo_refused(plan.unsettled, "git reports them in a way the pull does not know");
      }
      std::expected<bool, GitError> applied = apply(plan);
      if (!applied) {
        return undo_after(std::unexpected(std::move(applied).error()));
      }
      if (!*applied) {
        return undo_refused(paths, "a directory that git cannot empty is in the way");
      }
      settled.insert(settled.end(), std::make_move_iterator(plan.settlements.begin()),
                     std::make_move_iterator(plan.settlements.end()));
      // git commit takes the replayed commit's message and author and opens no editor, even
      // where GIT_EDITOR names one; with nothing left to commit it fails and the continuation
      // drops the commit, as a rebase drops one that became empty.
      GitResult committed = run("settle", {"commit", "--quiet", "--no-verify",
                                           "--allow-empty-message", "--reuse-message=" + replayed});
      if (cut_short(committed)) {
        return committed;
      }
      GitResult continued = steps_.run("continue", {"-c", "core.editor=:", "rebase", "--continue"},
                                       steps_.limits().rebase);
      if (continued) {
        append(report, std::move(hunks));
        append(report, std::move(settled));
        return continued;
      }
      if (cut_short(continued) || !read_rebase_state(git_dir_)) {
        return continued;
      }
      if (!is_nonzero(continued)) {
        return undo_after(std::move(continued));
      }
      stopped = std::move(continued);
    }
  }

 private:
  static void append(SyncReport& report, std::vector<Settlement> settlements) {
    report.settlements.insert(report.settlements.end(),
                              std::make_move_iterator(settlements.begin()),
                              std::make_move_iterator(settlements.end()));
  }

  GitResult run(std::string_view step, std::vector<std::string> args) const {
    return steps_.run(step, args, steps_.limits().rebase);
  }

  bool is_directory(std::string_view path) const {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(steps_.repo() / path_from_text(path), error));
  }

  // Puts the plan into the index and the working tree. False, once git removed what the plan
  // removes, when a directory is still in the way of a file that goes there.
  std::expected<bool, GitError> apply(const Plan& plan) const {
    if (!plan.remove.empty()) {
      std::vector<std::string> args = {"--literal-pathspecs", "rm", "-q", "-r", "-f",
                                       "--ignore-unmatch",    "--"};
      args.insert(args.end(), plan.remove.begin(), plan.remove.end());
      if (GitResult removed = run("settle", std::move(args)); !removed) {
        return std::unexpected(std::move(removed).error());
      }
    }
    if (plan.put.empty()) {
      return true;
    }
    std::vector<std::string> index = {"update-index", "--add", "--replace"};
    std::vector<std::string> checkout = {"checkout-index", "-f", "-q", "--"};
    for (const Put& entry : plan.put) {
      // checkout-index would delete what is left in the directory (ignored files) to make room.
      if (is_directory(entry.path)) {
        return false;
      }
      index.insert(index.end(), {"--cacheinfo", entry.mode + "," + entry.id + "," + entry.path});
      checkout.push_back(entry.path);
    }
    for (std::vector<std::string>* args : {&index, &checkout}) {
      if (GitResult done = run("settle", std::move(*args)); !done) {
        return std::unexpected(std::move(done).error());
      }
    }
    return true;
  }

  // Aborts the rebase (abort_pull_rebase). Returns its failure when the rebase is still in
  // progress, else nothing.
  std::optional<GitResult> undo() const {
    if (std::expected<void, GitError> aborted = abort_pull_rebase(git_dir_, steps_); !aborted) {
      return GitResult(std::unexpected(std::move(aborted).error()));
    }
    return std::nullopt;
  }

  GitResult undo_after(GitResult failed) const {
    if (cut_short(failed)) {
      return failed;
    }
    if (std::optional<GitResult> stays = undo()) {
      return std::move(*stays);
    }
    return failed;
  }

  std::expected<std::string, SyncError> undo_refused(const std::vector<std::string>& paths,
                                                     std::string_view why) const {
    if (std::optional<GitResult> stays = undo()) {
      return std::move(*stays);
    }
    return std::unexpected(unsettled_conflict(branch_, steps_.repo_text(), paths, why));
  }

  std::string_view branch_;
  const WorkingCopyLayout& layout_;
  const fs::path& git_dir_;
  const Steps& steps_;
};

}  // namespace

bool both_sides_moved(const PullTips& tips) noexcept {
  return !tips.local.empty() && !tips.tracking_after.empty() &&
         tips.tracking_before != tips.tracking_after && tips.local != tips.tracking_before &&
         tips.local != tips.tracking_after;
}

std::expected<std::vector<Settlement>, GitError> hunks_theirs_will_settle(const PullTips& tips,
                                                                          const Steps& steps) {
  if (!both_sides_moved(tips)) {
    return {};
  }
  const std::string input = tips.local + " " + tips.tracking_after + "\n";
  const GitResult merged = steps.run_with_input(
      "predict", {"merge-tree", "--stdin", "-z", "--name-only"}, input, steps.limits().rebase);
  if (is_cancelled(merged)) {
    return cancelled();
  }
  if (!merged) {
    return {};
  }
  return content_conflicts(*merged, tips.tracking_after);
}

std::expected<std::string, SyncError> finish_pull_rebase(std::string_view branch,
                                                         const WorkingCopyLayout& layout,
                                                         const Steps& steps, GitResult rebased,
                                                         std::vector<Settlement> hunks) {
  return Settler(branch, layout, steps).finish(std::move(rebased), std::move(hunks));
}

}  // namespace qel
