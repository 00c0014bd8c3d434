/*
 * Turns a command line into one call of the sync library and turns the outcome into text and an
 * exit status. run() parses the arguments, builds the SyncOptions that the actions share, and
 * dispatches to sync(), watch() or status(). These resolve the working copy first, except that
 * status() without a directory lists the stored records instead. A problem travels as a Failure
 * until report() prints it and gives its number back as the return value. Results go to `out`;
 * failures, notices, git runs and all that watch() says go to `err`.
 */
#include "app.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli.h"
#include "cli_completion.h"
#include "cli_failures.h"
#include "cli_help.h"
#include "cli_texts.h"
#include "common/base/system/environment.h"
#include "duration.h"
#include "host_name.h"
#include "notify.h"
#include "qel/git/run_git.h"
#include "qel/sync/status.h"
#include "qel/sync/sync.h"
#include "qel/sync/timestamp.h"
#include "qel/sync/watch.h"
#include "qel/sync/working_copy.h"
#include "qel/sync/working_copy_list.h"
#include "qel/sync/working_copy_records.h"
#include "qel/sync_settings/settings_file.h"
#include "qel/sync_settings/sync_settings_text.h"
#include "status_list.h"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

// The message carries neither the "qel-sync: " prefix nor a line end. report() adds both, while
// watch() puts the bare text in the middle of a longer line and notify() hands it to the notify
// program.
struct Failure {
  ExitStatus status;
  std::string message;
};

// The error side is ready for report(), so a caller can end with `return report(err, x.error())`.
template <typename T>
using Checked = std::expected<T, Failure>;

int status_code(ExitStatus status) {
  return static_cast<int>(status);
}

// Floored, so a time is never ahead of the clock: 10:00:05.9 becomes 10:00:05.
std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A sync that was stopped: nothing to notify about.
bool is_cancelled(const SyncError& error) {
  // git_error() gives null when the error is not git's, such as a refusal by the library; that
  // never counts as cancelled.
  const GitError* failed = git_error(error);
  return failed != nullptr && std::holds_alternative<GitError::Cancelled>(failed->kind);
}

// For messages only: the directory appears as it was typed, in quotes, not as the resolved top.
std::string place(const Invocation& invocation) {
  return invocation.directory ? "'" + *invocation.directory + "'" : "the current directory";
}

// The top of the working copy that holds the directory of -C, or the current one.
Checked<fs::path> working_copy_top(const Invocation& invocation) {
  const fs::path dir = path_from_text(invocation.directory.value_or("."));
  const auto not_a_working_copy = [&](const std::string& why) {
    return std::unexpected(Failure{ExitStatus::kNoBranch,
                                   place(invocation) + " is not a git working copy (" + why +
                                       "); run qel-sync inside one, or name one with -C <dir>"});
  };
  std::error_code error;
  // `error` is set when the check itself failed and then supplies the reason. A path that names an
  // ordinary file leaves it clear, so fixed words stand in.
  if (!fs::is_directory(dir, error)) {
    // Without this, a mistyped directory below a working copy would sync that one.
    return not_a_working_copy(error ? error.message() : "not a directory");
  }
  auto top = find_working_copy(dir);
  if (!top) {
    return not_a_working_copy(top.error());
  }
  return std::move(*top);
}

// Returns the status as a number so that callers can print and leave in one statement.
int report(std::ostream& err, const Failure& failure) {
  err << "qel-sync: " << failure.message << '\n';
  return status_code(failure.status);
}

// What the library's refusal or git's failure says to the person, with the tool's advice.
Failure sync_failure(const Invocation& invocation, const SyncReport& done, const SyncError& error) {
  const GitError* failed = git_error(error);
  // Only a git that ran and exited nonzero during the commit gets the commit message and status. A
  // timeout or a cancellation in the same stage falls through to the general mapping below.
  if (done.stage == SyncStage::kCommit && failed != nullptr &&
      std::holds_alternative<GitError::Nonzero>(failed->kind)) {
    return Failure{ExitStatus::kCommitFailed, commit_failure_message(error)};
  }
  // The stage comes from the report, so `done` must be the one that this failed sync filled in.
  Failure failure{exit_status_for(error), git_failure_message(stage_name(done.stage), error)};
  const auto* refused = std::get_if<SyncError::Refused>(&error.kind);
  if (refused != nullptr && refused->reason == SyncError::Refusal::kNotCheckedOut) {
    // With the branch main named, this appends "; check out 'main' first ('git switch main')".
    // With none named, the advice is general, and only push adds that a branch can be named. The
    // std::string around the literal is needed: two plain character pointers cannot be joined with
    // +.
    failure.message += invocation.branch ? "; check out '" + *invocation.branch +
                                               "' first ('git switch " + *invocation.branch + "')"
                                         : std::string(
                                               "; check out a branch ('git switch "
                                               "<branch>')") +
                                               (invocation.action == Action::kPush
                                                    ? ", or name one: qel-sync push <branch>"
                                                    : "");
  }
  return failure;
}

// What a sync's report says beside its result: the stash entries it made and each conflict it
// settled, one line each on `err`.
void report_side_lines(std::ostream& err, const SyncReport& done) {
  // Said after every pull that stashed, also a failed one: a pull stashes first.
  if (done.kept_before_undo) {
    err << "qel-sync: " << kept_before_undo_notice(*done.kept_before_undo) << '\n';
  }
  if (done.stashed) {
    err << "qel-sync: " << stash_notice() << '\n';
  }
  for (const Settlement& settled : done.settlements) {
    err << "qel-sync: " << settlement_line(settled) << '\n';
    // An empty `copy` means there is no copy to name, so that settlement gets one line instead of
    // two.
    if (!settled.copy.empty()) {
      err << "qel-sync: " << conflict_copy_line(settled) << '\n';
    }
  }
}

// --notify: the program, when the sync calls for it; what goes wrong with it is one line on
// `err` and changes nothing else.
void notify(const Invocation& invocation, const fs::path& top, const SyncReport& done,
            const std::optional<std::string>& error, std::ostream& err) {
  // Without --notify nothing happens; with it, wants_notify() decides from the report and from
  // whether the sync failed.
  if (!invocation.notify || !wants_notify(done, error.has_value())) {
    return;
  }
  const auto problem = run_notify(
      *invocation.notify, notify_json(path_to_text_lossy(top), done, error), kNotifyTimeLimit);
  if (problem) {
    err << "qel-sync: " << *problem << '\n' << std::flush;
  }
}

// pull, push and sync: one call of the library's sync, and what it did in words.
int sync(const Invocation& invocation, const SyncOptions& options, std::ostream& out,
         std::ostream& err) {
  // Whatever is neither push nor pull counts as a full sync here, so run() must send only those
  // three actions this way.
  const SyncMode mode = invocation.action == Action::kPush   ? SyncMode::kPush
                        : invocation.action == Action::kPull ? SyncMode::kPull
                                                             : SyncMode::kPullAndPush;
  const std::string_view operation = invocation.action == Action::kPush   ? "push"
                                     : invocation.action == Action::kPull ? "pull"
                                                                          : "sync";
  const Checked<fs::path> top = working_copy_top(invocation);
  if (!top) {
    return report(err, top.error());
  }
  // The working copy's own back-off: another working copy's failures never delay this one.
  if (invocation.if_due) {
    // Asked at a whole second, so that now plus the wait, the end shown, is the recorded retry.
    const std::string at = now_rfc3339();
    // No value means the sync is due and goes ahead. Otherwise this returns kOk without syncing,
    // printing a failure or notifying. A wait of 90 seconds asked at 10:00:00 is shown as ending
    // at 10:01:30, because the question and the text use the same `at`.
    if (const auto wait = due_in(*top, parse_timestamp(at).value_or(now()))) {
      out << operation << " not due: the back-off after the last failure ends "
          << describe_due(*wait) << " (" << timestamp_after(at, *wait)
          << "); run without --if-due to " << operation << " now\n";
      return status_code(ExitStatus::kOk);
    }
  }
  SyncRequest request{.mode = mode, .branch = invocation.branch.value_or("")};
  // A message has an effect only together with `commit`; without that, commit_message stays unset.
  if (invocation.commit) {
    request.commit_message =
        invocation.message.value_or(default_commit_message(host_name(), now_rfc3339()));
  }
  // Filled through the pointer in `reporting`, since the returned value says too little: a failed
  // sync also needs its stage, stash entries and settlements. It has to outlive the call.
  // `options` is copied because it is const and shared, and the copy keeps the stop token,
  // observer and conflict rules.
  SyncReport done;
  SyncOptions reporting = options;
  reporting.report = &done;
  reporting.record = SyncRecord::kWorkingCopy;
  const auto synced = sync_branch(*top, request, reporting);
  report_side_lines(err, done);
  if (!synced) {
    const Failure failure = sync_failure(invocation, done, synced.error());
    const int status = report(err, failure);
    // The status is fixed before the notify program runs, so nothing that program does can change
    // it.
    if (!is_cancelled(synced.error())) {
      notify(invocation, *top, done, failure.message, err);
    }
    return status;
  }
  switch (mode) {
    case SyncMode::kPush:
      out << "pushed " << done.branch << " to origin\n";
      break;
    case SyncMode::kPull:
      out << "pulled origin/" << done.branch << " into " << done.branch
          << (done.committed ? " (local changes committed first)" : "") << '\n';
      break;
    case SyncMode::kPullAndPush:
      out << synced_line(done) << '\n';
      break;
  }
  // Flushed before notify(), so the result is already visible while the notify program runs.
  out << std::flush;
  notify(invocation, *top, done, std::nullopt, err);
  return status_code(ExitStatus::kOk);
}

// watch: one call of the library's watch, which runs until the stop; each sync is one line on
// `err` (the journal's), after its report's side lines.
int watch(const Invocation& invocation, const SyncOptions& options, std::ostream& err) {
  const Checked<fs::path> top = working_copy_top(invocation);
  if (!top) {
    return report(err, top.error());
  }
  // Read once for the whole watch, while the time in the commit message is taken anew at each
  // call.
  const std::string host = host_name();
  // The callbacks hold references to `host`, `top`, `invocation` and `err`. That holds up because
  // watch_working_copy() is called below, while all of them are still alive.
  WatchOptions watching{
      .commit_message = [&host] { return default_commit_message(host, now_rfc3339()); },
      .limits = options.limits,
      .stop_token = options.stop_token,
      .observer = options.observer,
      .conflicts = options.conflicts,
      .on_sync =
          [&](const WatchSync& sync) {
            report_side_lines(err, sync.report);
            // The line is left open here: the failure and the back-off may be appended, and the
            // '\n' further down closes it. Anything else written to `err` in between would split
            // it.
            err << "qel-sync: " << watch_sync_line(sync, now_rfc3339());
            // Stays empty after a good sync, which is how notify() learns that there was no error.
            std::optional<std::string> failure;
            if (sync.error) {
              failure = sync_failure(invocation, sync.report, *sync.error).message;
              err << *failure;
              if (sync.backing_off) {
                err << "; the next sync waits for the back-off, "
                    << describe_due(*sync.backing_off);
              }
            }
            err << '\n' << std::flush;
            if (!sync.error || !is_cancelled(*sync.error)) {
              notify(invocation, *top, sync.report, failure, err);
            }
          },
      .on_notice =
          [&err](const WatchNotice& notice) {
            err << "qel-sync: " << notice.text << '\n' << std::flush;
          }};
  // Without the options, the defaults of WatchOptions stay. Both overrides must come before the
  // "watching" line, which prints the values in effect.
  if (invocation.settle) {
    watching.settle = *invocation.settle;
  }
  if (invocation.pull_every) {
    watching.pull_every = *invocation.pull_every;
  }
  err << "qel-sync: watching " << path_to_text_lossy(*top) << " (settle "
      << duration_text(watching.settle) << ", pull every " << duration_text(watching.pull_every)
      << ")\n"
      << std::flush;
  const auto watched = watch_working_copy(*top, watching);
  // The order of the test matters: error() may be read only when there is no value. A normal
  // return and a cancellation both count as the stop and give kCancelled, not kOk.
  if (watched || std::holds_alternative<GitError::Cancelled>(watched.error().kind)) {
    err << "qel-sync: watch stopped; a sync it cut short is tidied up by the next one\n";
    return status_code(ExitStatus::kCancelled);
  }
  // An I/O error is told with the system's own text and kIo; other errors take the general mapping
  // below.
  if (const auto* io = std::get_if<GitError::Io>(&watched.error().kind)) {
    return report(err, Failure{ExitStatus::kIo, "cannot watch " + path_to_text_lossy(*top) + " (" +
                                                    one_line(io->error.message()) + ")"});
  }
  return report(err, Failure{exit_status_for(watched.error()),
                             git_failure_message("watching the working copy", watched.error())});
}

// The stale ones among `entries` named on `err`, one line each; kStale when there is one.
int report_stale(std::ostream& err, const Invocation& invocation,
                 std::span<const StoredWorkingCopyRecord> entries, std::chrono::sys_seconds at) {
  if (!invocation.stale_after) {
    return status_code(ExitStatus::kOk);
  }
  // `at` is the same instant that the listing was printed with, so the listing and the stale lines
  // cannot disagree about an age.
  const std::vector<std::string> stale = stale_lines(entries, at, *invocation.stale_after);
  for (const std::string& line : stale) {
    err << "qel-sync: " << line << '\n';
  }
  return status_code(stale.empty() ? ExitStatus::kOk : ExitStatus::kStale);
}

// With --conflicts, kConflicts when `open` (a copy is open); a stale working copy's status
// (`stale`) comes first.
int conflicts_status(const Invocation& invocation, int stale, bool open) {
  // A stale working copy with an open conflict copy gives kStale. An open copy without --conflicts
  // gives kOk, since `stale` is returned unchanged.
  if (stale != status_code(ExitStatus::kOk) || !invocation.list_conflicts || !open) {
    return stale;
  }
  return status_code(ExitStatus::kConflicts);
}

int status(const Invocation& invocation, const SyncOptions& options, std::ostream& out,
           std::ostream& err) {
  const std::chrono::sys_seconds at = now();
  if (invocation.directory) {
    const auto top = working_copy_top(invocation);
    if (!top) {
      return report(err, top.error());
    }
    // Both the state of the tree and the stored record are read before anything goes to `out`, so
    // a failure never leaves half an answer there.
    auto state = read_working_copy_status(*top, options);
    if (!state) {
      return report(err, Failure{exit_status_for(state.error()),
                                 git_failure_message("reading the working copy", state.error())});
    }
    auto stored = load_working_copy_record(*top);
    if (!stored) {
      return report(
          err, Failure{ExitStatus::kNoBranch,
                       place(invocation) + " is not a git working copy (" + stored.error() + ")"});
    }
    if (invocation.json) {
      out << working_copy_detail_json(*stored, *state, at, invocation.stale_after);
    } else {
      out << record_detail_text(*stored, at) << working_copy_text(*state);
    }
    // The single record is viewed as a list of one, so report_stale() serves both forms of status.
    // Its lines follow the details, which are already written.
    return conflicts_status(invocation, report_stale(err, invocation, std::span(&*stored, 1), at),
                            !state->conflict_copies.empty());
  }
  const auto entries = list_working_copy_records();
  if (!entries) {
    return report(
        err, Failure{ExitStatus::kIo, "cannot read the records in " +
                                          path_to_text_lossy(working_copy_records_dir()) + " (" +
                                          one_line(entries.error().message()) + ")"});
  }
  // Each working copy that is there is looked at in its tree: deleting a copy closes it.
  std::vector<FoundCopies> copies;
  // `copies` runs parallel to `entries`, and the text and JSON functions get both. A slot is
  // therefore added before the test: if the second of three entries is not found, its slot stays
  // in its default state and the third still matches.
  bool open = false;
  for (const StoredWorkingCopyRecord& entry : *entries) {
    copies.emplace_back();
    if (entry.record && entry.found) {
      copies.back() = find_conflict_copies(entry.record->path);
      open = open || !copies.back()->empty();
    }
  }
  if (invocation.json) {
    out << working_copy_list_json(*entries, copies, at, invocation.stale_after);
  } else {
    out << status_list_text(*entries, copies, at, path_to_text_lossy(working_copy_records_dir()));
    // --conflicts adds these lines to the text form only; with JSON it changes just the exit
    // status.
    if (invocation.list_conflicts) {
      out << conflict_copies_lines(*entries, copies);
    }
  }
  return conflicts_status(invocation, report_stale(err, invocation, *entries, at), open);
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop) {
  // Handled before parse_arguments(), so the words of a half-typed command line are completed, not
  // judged as an invocation. It counts only as the first argument, and subspan(1) drops it.
  if (!args.empty() && args.front() == kCompleteOption) {
    out << completion_text(complete(args.subspan(1)));
    return status_code(ExitStatus::kOk);
  }
  const auto invocation = parse_arguments(args);
  if (!invocation) {
    err << "qel-sync: " << invocation.error() << "; run 'qel-sync --help' for usage\n";
    return status_code(ExitStatus::kUsage);
  }
  SyncOptions options{.stop_token = std::move(stop),
                      .conflicts = invocation->conflict_rules.value_or(ConflictRules::kKeepBoth)};
  // Flushed after each git run, so the lines show progress as it happens. The observer holds `err`
  // by reference and is copied into the options that sync() and watch() build.
  if (invocation->verbose) {
    options.observer = [&err](const GitRunReport& run) {
      err << "qel-sync: "
          << git_run_line(run.args, run.step, run.duration, run.end, run.exit_status) << '\n'
          << std::flush;
    };
  }
  // Only FatalError becomes kNoHome; other exceptions pass through to the caller, as do those
  // thrown while parsing.
  try {
    switch (invocation->action) {
      case Action::kHelp:
        out << help_text();
        return status_code(ExitStatus::kOk);
      case Action::kVersion:
        out << "qel-sync " << version() << '\n';
        return status_code(ExitStatus::kOk);
      case Action::kStatus:
        return status(*invocation, options, out, err);
      case Action::kWatch:
        return watch(*invocation, options, err);
      case Action::kSync:
      case Action::kPull:
      case Action::kPush:
        return sync(*invocation, options, out, err);
    }
  } catch (const FatalError& error) {
    err << "qel-sync: " << one_line(error.what(), 400)
        << "; set QEL_HOME to a directory that can be created and written\n";
    return status_code(ExitStatus::kNoHome);
  }
  // Reached only when the action is none of the values listed above, since each case returns.
  return status_code(ExitStatus::kInternal);
}

}  // namespace qel::cli
