/*
 * Keeps one working copy synced in a loop: a tree watch supplies changes, a schedule turns them
 * and the pull interval into the next due step, and the loop waits for that time, runs a local
 * check or runs a full sync. The check also yields the ignored directories, a set shared with the
 * tree watch, so a first look fills it before the watch is opened. Schedule and waits use the
 * steady clock, while the recorded back-off is asked for by the system clock. A failed sync does
 * not end the loop; a stop, a lost top directory or a watch that cannot be opened does.
 */
#include "qel/sync/watch.h"

#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/watch/tree_watch.h"
#include "common/sync/watch_schedule.h"
#include "common/sync/working_copy/runner.h"
#include "common/sync/working_copy/status_entries.h"
#include "qel/sync/sync.h"
#include "qel/sync/working_copy_list.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using IgnoredDirectories = std::set<std::string, std::less<>>;

// What one look at the working copy found.
struct Look {
  bool has_changes = false;    // something to commit
  IgnoredDirectories ignored;  // the directories git ignores, relative, without "/"
};

// One `git status`: no network, and no optional lock (it would not refresh the index, which a
// person's git running at the same moment would find locked).
std::expected<Look, GitError> look(const Steps& steps) {
  GitResult listed = steps.run("check",
                               {"--no-optional-locks", "status", "--porcelain", "-z", "--ignored",
                                "--untracked-files=normal"},
                               steps.limits().branch_check);
  if (!listed) {
    return std::unexpected(std::move(listed).error());
  }
  Look found;
  for (const StatusEntry& entry : read_status_entries(*listed)) {
    if (!entry.ignored()) {
      // Any entry that is not ignored counts as a change, untracked files included.
      found.has_changes = true;
    } else if (entry.path.size() > 1 && entry.path.ends_with('/')) {
      // Stored without the slash, as the tree watch's rule looks names up: "build/" becomes
      // "build". An ignored single file has no trailing slash and is left out.
      found.ignored.emplace(entry.path.substr(0, entry.path.size() - 1));
    }
  }
  return found;
}

WatchNotice::Kind notice_kind(watch::TreeNotice::Kind kind) {
  switch (kind) {
    case watch::TreeNotice::Kind::kOverflow:
      return WatchNotice::Kind::kEventsLost;
    case watch::TreeNotice::Kind::kUnwatched:
      return WatchNotice::Kind::kUnwatched;
    case watch::TreeNotice::Kind::kTopGone:
      return WatchNotice::Kind::kWatchFailed;
  }
  return WatchNotice::Kind::kWatchFailed;
}

// Keeps references to the caller's path and options, so both must outlive it. Members are
// initialised in declaration order: sync_options_ must stay ahead of steps_, which is built from
// it.
class Watcher {
 public:
  Watcher(const fs::path& repo, const WatchOptions& options)
      : repo_(repo),
        options_(options),
        sync_options_{.limits = options.limits,
                      .stop_token = options.stop_token,
                      .observer = options.observer,
                      .record = SyncRecord::kWorkingCopy,
                      .conflicts = options.conflicts},
        steps_(sync_options_, repo),
        ignored_(std::make_shared<IgnoredDirectories>()),
        schedule_(options.settle, options.pull_every, Clock::now()) {}

  // Never returns success: it ends with Cancelled after a stop, or with the error that made
  // watching impossible.
  std::expected<void, GitError> run() {
    if (auto found = look(steps_); !found) {
      return std::unexpected(std::move(found).error());
    } else {
      *ignored_ = std::move(found->ignored);
    }
    if (auto opened = open(); !opened) {
      return opened;
    }
    // The schedule starts with a sync due at once; a back-off still running from an earlier
    // failure holds that first sync back too.
    if (const auto wait = back_off()) {
      held_until_ = Clock::now() + *wait;
      schedule_.hold_until(*held_until_);
    }
    while (!options_.stop_token.stop_requested()) {
      const WatchDue due = schedule_.next();
      std::expected<void, GitError> done;
      // The due step is computed afresh on every turn, because a wait can end early with changes
      // that move it.
      if (due.at > Clock::now()) {
        done = wait(due.at);
      } else if (due.step == WatchStep::kCheck) {
        done = check();
      } else {
        done = sync(due.reason);
      }
      if (!done) {
        return done;
      }
    }
    return cancelled();
  }

 private:
  std::expected<void, GitError> open() {
    // The lambda shares ownership of the set, and later looks assign into that same set, so an
    // open watch follows new ignore rules without being reopened.
    auto opened = watch::TreeWatch::open(
        repo_, [ignored = ignored_](const std::string& dir) { return ignored->contains(dir); });
    if (!opened) {
      return std::unexpected(GitError{GitError::Io{opened.error()}});
    }
    tree_.emplace(std::move(*opened));
    return {};
  }

  // Waits for changes until `until`, and passes on what the tree watch says.
  std::expected<void, GitError> wait(Clock::time_point until) {
    auto changes = tree_->wait(until, options_.stop_token);
    if (!changes) {
      notify(WatchNotice::Kind::kWatchFailed,
             "watching failed (" + changes.error().message() +
                 "); every directory is watched afresh and the working copy synced");
      // The failed watch is dropped before a new one is opened.
      tree_.reset();
      if (auto opened = open(); !opened) {
        return opened;
      }
      // Changes made between the failure and the reopening may have gone unseen, so the next sync
      // must not depend on a check.
      schedule_.lost(Clock::now());
      return {};
    }
    if (changes->stopped) {
      return cancelled();
    }
    bool top_gone = false;
    for (watch::TreeNotice& notice : changes->notices) {
      top_gone = top_gone || notice.kind == watch::TreeNotice::Kind::kTopGone;
      notify(notice_kind(notice.kind), std::move(notice.text));
    }
    // Tested after the loop, so that every notice has reached the caller before the watch ends
    // with an error.
    if (top_gone) {
      return std::unexpected(
          GitError{GitError::Io{std::make_error_code(std::errc::no_such_file_or_directory)}});
    }
    const Clock::time_point now = Clock::now();
    // Any notice means the list of changes may be incomplete, so it outranks a plain change;
    // lost() also marks a change.
    if (!changes->notices.empty()) {
      schedule_.lost(now);
    } else if (changes->changed) {
      schedule_.changed(now);
    }
    // Told once for each back-off: sync() clears the flag when it sets a new end. The seconds are
    // rounded up, so 1.2 s left reads as 2 s.
    if (schedule_.pending() && held_until_ && now < *held_until_ && !told_backing_off_) {
      told_backing_off_ = true;
      notify(
          WatchNotice::Kind::kBackingOff,
          "changes wait for the back-off after the last failure to end (in " +
              std::to_string(std::chrono::ceil<std::chrono::seconds>(*held_until_ - now).count()) +
              " s); they are synced then");
    }
    return {};
  }

  // Whether the changes hold something to commit; a check that fails leaves that to the sync.
  std::expected<void, GitError> check() {
    auto found = look(steps_);
    if (!found && std::holds_alternative<GitError::Cancelled>(found.error().kind)) {
      return cancelled();
    }
    if (found) {
      *ignored_ = std::move(found->ignored);
    }
    // Changes made during the check are picked up by a later wait(), and so reach the schedule
    // after this call, as checked() requires.
    schedule_.checked(Clock::now(), !found || found->has_changes);
    return {};
  }

  std::expected<void, GitError> sync(WatchReason reason) {
    WatchSync sync{.reason = reason, .started = std::chrono::system_clock::now()};
    // A copy for this run, as the report it points to belongs to this sync alone.
    SyncOptions run = sync_options_;
    run.report = &sync.report;
    const auto synced =
        sync_branch(repo_,
                    {.mode = SyncMode::kPullAndPush,
                     .commit_message =
                         options_.commit_message ? options_.commit_message() : std::string("sync")},
                    run);
    std::optional<Clock::time_point> retry;
    bool again = false;
    if (!synced) {
      const SyncError& error = synced.error();
      if (is_cancelled(error)) {
        return cancelled();
      }
      sync.error = error;
      if (std::holds_alternative<SyncError::Busy>(error.kind)) {
        again = true;  // another sync of this working copy ran: look again once it may be over
      } else if ((sync.backing_off = back_off())) {
        // Only a failure other than Busy asks for the back-off; without one, retry stays empty and
        // the next sync comes with the interval or a change.
        retry = Clock::now() + *sync.backing_off;
      }
    }
    held_until_ = retry;
    told_backing_off_ = false;
    schedule_.synced(Clock::now(), retry);
    if (again) {
      // Must follow synced(), which clears the pending changes. It starts a new settle time, after
      // which the working copy is looked at again.
      schedule_.changed(Clock::now());
    }
    // Called for failed syncs as well as good ones, but not for a cancelled one, which has
    // returned above.
    if (options_.on_sync) {
      options_.on_sync(sync);
    }
    return {};
  }

  // How long the working copy's recorded back-off lasts from now, if it does.
  std::optional<std::chrono::seconds> back_off() const {
    // Gives a duration rather than a time point, so that callers can add it to the steady clock.
    return due_in(repo_, std::chrono::system_clock::now());
  }

  void notify(WatchNotice::Kind kind, std::string text) const {
    if (options_.on_notice) {
      options_.on_notice(WatchNotice{kind, std::move(text)});
    }
  }

  const fs::path& repo_;
  const WatchOptions& options_;
  const SyncOptions sync_options_;
  const Steps steps_;
  // Shared with the tree watch's skip rule, which reads it as each new directory appears.
  std::shared_ptr<IgnoredDirectories> ignored_;
  std::optional<watch::TreeWatch> tree_;
  WatchSchedule schedule_;
  std::optional<Clock::time_point> held_until_;  // the back-off's end
  bool told_backing_off_ = false;
};

}  // namespace

std::expected<void, GitError> watch_working_copy(const fs::path& repo,
                                                 const WatchOptions& options) {
  return Watcher(repo, options).run();
}

}  // namespace qel
