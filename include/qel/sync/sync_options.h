// What a caller may add to any sync operation (push_branch, pull_branch, commit_local_changes,
// sync_branch): time limits, a stop request, an observer of every git run, which record the
// outcome goes to, and where a pull reports what it settled.
//
//   std::stop_source stop;  // stop.request_stop() from another thread cancels the operation
//   qel::SyncReport report;
//   const qel::SyncOptions options{
//       .stop_token = stop.get_token(),
//       .observer = [](const qel::GitRunReport& run) { std::clog << run.step << '\n'; },
//       .report = &report};
//   if (qel::pull_branch("main", "/home/me/notes", options)) {
//     for (const qel::Settlement& settled : report.settlements) { /* ... */ }
//   }
#pragma once

#include <cstdint>
#include <stop_token>

#include "qel/git/run_git.h"
#include "qel/sync/sync_report.h"
#include "qel/sync/time_limits.h"

namespace qel {

// The record an operation's outcome is written to.
enum class SyncRecord : std::uint8_t {
  // The "sync" member of settings.json in the home directory: the one record of every host.
  kSettings,
  // The working copy's own record (working_copy_records.h), kept beside the settings file, so
  // that working copies synced on one machine keep apart their failures and back-offs.
  kWorkingCopy,
};

// How sync_branch settles what both sides changed (pull_branch always settles local-wins).
enum class ConflictRules : std::uint8_t {
  // Both sides' text stays in view: lines both inserted at one place are all kept (origin's
  // first), a true conflict keeps the local lines in the file and the other side's version in
  // a conflict copy beside it; files a line merge can break (binary, structured formats,
  // `-merge` or `binary` in .gitattributes) are never merged by lines: the local one stays and
  // the other whole version goes into a copy. The README's "Conflicts" has the table.
  kKeepBoth,
  // The local side wins every hunk both changed, as a rebase with "-X theirs" settles it; the
  // other version stays reachable by the commit the report names.
  kLocalWins,
};

// The defaults are the operations' own and cost nothing.
struct SyncOptions {
  // The time limit of each git run.
  SyncTimeLimits limits{};
  // A stop request cancels the operation: the running git is stopped as at its time limit
  // (kTerminationGrace, run_git.h), no further step runs, and the operation returns
  // GitError::Cancelled, records nothing, and releases the working copy. A stop requested
  // before the call runs no git. The working copy is left as a timed-out run leaves it: a
  // rebase cut short stays in progress, and the next pull undoes it.
  std::stop_token stop_token{};
  // When not empty, called once after every git run of the operation, on the caller's thread,
  // with the step that run belongs to: "push"; for pull_branch "keep" and "abort" (keeping what
  // changed while an earlier pull's rebase waited, and undoing that rebase), "stash", "fetch",
  // "predict" (with a report only: the hunks -X theirs will settle), "rebase" or
  // "fast-forward", "settle" and "continue" (settling a conflict the rebase stopped on and
  // going on with it), "abort" (undoing a rebase that stopped on what the pull does not
  // settle); for sync_branch's pull "status" and "commit" (commit mode), "fetch", "replay"
  // (computing the new commit in git's object store), "settle" (a conflict met there), "move"
  // (the branch, index and working tree to the new commit), "hook" (post-checkout after a
  // move) or "fast-forward"; "count" (with a report only: the commits that came in or went
  // out); and "head" and "ref" (asking git what HEAD or a ref names, in a repository whose refs
  // live in a reftable).
  // See GitRunOptions (run_git.h) for what it gets; URL passwords never reach it. An exception
  // it throws is caught and dropped after that run: the operation goes on exactly as without an
  // observer.
  GitRunObserver observer{};
  // Where the outcome is recorded.
  SyncRecord record = SyncRecord::kSettings;
  // How sync_branch settles conflicts; pull_branch ignores it.
  ConflictRules conflicts = ConflictRules::kKeepBoth;
  // When not null, the operation adds to it what it did beyond its result (sync_report.h):
  // what a pull settled, whether pull_branch stashed, the commits that came in and went out. It is
  // filled in on failure too, as far as the operation got. Owned by the caller; must outlive
  // the call.
  SyncReport* report = nullptr;
};

}  // namespace qel
