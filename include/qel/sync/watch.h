// Keeps a working copy in sync while a person edits it: watches every directory of the working
// copy (but the git directory and what git ignores), and once no change has come for the settle
// time, does what sync_branch does with a commit of the local changes. It also syncs every pull
// interval, so that other machines' commits arrive while nothing changes here. Runs until its
// stop token asks it to end.
//
//   #include "qel/sync/watch.h"
//
//   std::stop_source stop;  // stop.request_stop() from another thread ends the watch
//   const auto watched = qel::watch_working_copy(
//       "/home/me/notes",
//       {.commit_message = [] { return std::string("laptop: sync"); },
//        .stop_token = stop.get_token(),
//        .on_sync = [](const qel::WatchSync& sync) { std::clog << sync.report.branch << '\n'; },
//        .on_notice = [](const qel::WatchNotice& n) { std::clog << n.text << '\n'; }});
//   // watched.error() is GitError::Cancelled after the stop, or what kept the watch from starting
//
// Guarantees: never two syncs at once; a change is never left unsynced (a change that arrives
// while a sync runs is followed, once that sync ends, by a local check of the working copy — one
// `git status`, no network — and by one more sync when the check finds changes); files the
// sync itself writes (the pull's checkout, the commit) start no sync of their own, as the check
// after the sync finds nothing to commit; a burst of writes makes one commit, once the burst has
// been quiet for the settle time. Changes the watch cannot have seen (the system's event queue
// overflowed, a directory that cannot be watched, a watch that failed) lead to a notice and a sync
// without the check. After a failed sync the working copy's back-off (due_in,
// working_copy_list.h) holds every sync back until it ends, changes included.
//
// Limits: a directory that cannot be watched (the system's limit of watches, permissions) stays
// unwatched after its notice, and its changes are synced by the pull interval's syncs; a directory
// that git ignores and that was made after the last check is watched until the next check (its
// events cost one check, never a commit). Commits made by hand are pushed by the next sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"
#include "qel/sync/sync_report.h"
#include "qel/sync/time_limits.h"
#include "qel/sync/watch_reason.h"

namespace qel {

// One sync the watch ran: why, when it started, and what sync_branch returned.
struct WatchSync {
  WatchReason reason = WatchReason::kStart;
  std::chrono::system_clock::time_point started{};
  // sync_branch's report (filled in on failure too, as far as the sync got).
  SyncReport report{};
  // The error when the sync failed or was refused.
  std::optional<SyncError> error{};
  // After a failure: how long the working copy's back-off holds the next sync back.
  std::optional<std::chrono::seconds> backing_off{};
};

// Something the person should know about the watch itself; `text` says what happened and what to
// do, in one line.
struct WatchNotice {
  enum class Kind : std::uint8_t {
    kEventsLost,   // the system's event queue overflowed: every directory is watched afresh
    kUnwatched,    // a directory could not be watched (the limit of watches, permissions)
    kWatchFailed,  // watching failed while running: every directory is watched afresh
    kBackingOff,   // changes wait for the back-off after a failure to end
  };
  Kind kind = Kind::kEventsLost;
  std::string text;
};

struct WatchOptions {
  // How long no change must have come before the changes are synced.
  std::chrono::milliseconds settle = std::chrono::seconds{2};
  // How long after a sync the next one runs when nothing changes.
  std::chrono::milliseconds pull_every = std::chrono::minutes{5};
  // Called for each sync to make the message of its commit. Required.
  std::function<std::string()> commit_message{};
  // The limits of each git run, as in SyncOptions.
  SyncTimeLimits limits{};
  // A stop request ends the watch; a running sync is cancelled (SyncOptions::stop_token).
  std::stop_token stop_token{};
  // Called after every git run of the syncs and checks, as SyncOptions::observer.
  GitRunObserver observer{};
  // How each sync settles what both sides changed, as SyncOptions::conflicts.
  ConflictRules conflicts = ConflictRules::kKeepBoth;
  // Called on the watch's thread after each sync; what it throws is not caught.
  std::function<void(const WatchSync&)> on_sync{};
  // Called on the watch's thread for each notice; what it throws is not caught.
  std::function<void(const WatchNotice&)> on_notice{};
};

// Watches and syncs the working copy `repo` (its top) as the header says, until
// `options.stop_token` asks it to stop; records each sync's outcome in the working copy's own
// record (SyncRecord::kWorkingCopy). Blocks. Returns GitError::Cancelled after the stop (a sync
// running then is cancelled and records nothing), or, at once, what kept the watch from starting:
// GitError::Io with the system's error when the system's watching cannot be set up, the check's
// error when git cannot read the working copy. A failed sync does not end the watch: it goes to
// on_sync, and the back-off holds the next one back.
[[nodiscard]] std::expected<void, GitError> watch_working_copy(const std::filesystem::path& repo,
                                                               const WatchOptions& options);

}  // namespace qel
