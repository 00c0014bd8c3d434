/*
 * Runs one qel-sync command and turns its outcome into output text and an exit status. run()
 * parses the arguments, builds the SyncOptions that hold the stop token and, when verbose, an
 * observer, and hands the command to sync() or status(). Helpers that can fail return a Checked
 * value whose Failure already holds the exit status and message, so callers pass it up until
 * report() prints it. sync() works in a fixed order, optional commit, pull, then push, and reads
 * the refs before the pull and before the push so that the commits moved can be counted
 * afterwards.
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
#include "common/base/system/environment.h"
#include "host_name.h"
#include "qel/git/run_git.h"
#include "qel/sync/commit.h"
#include "qel/sync/push_pull.h"
#include "qel/sync/time_limits.h"
#include "qel/sync/timestamp.h"
#include "qel/sync/working_copy.h"
#include "qel/sync_settings/settings_file.h"
#include "qel/sync_settings/sync_settings_text.h"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

// The message holds neither the "qel-sync: " prefix nor a line end, because report() adds both.
struct Failure {
  ExitStatus status;
  std::string message;
};

template <typename T>
using Checked = std::expected<T, Failure>;

int status_code(ExitStatus status) {
  return static_cast<int>(status);
}

std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The UTF-8 text of a command-line argument as a path, on every platform.
fs::path path_from_utf8(std::string_view text) {
  // The char8_t string is what makes the path decode as UTF-8; a plain char string would be read
  // in the native narrow encoding, which on Windows need not be UTF-8.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
  // u8string() gives char8_t, a type of its own, so the bytes are copied unchanged into a char
  // string that can be streamed.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string place(const Invocation& invocation) {
  return invocation.directory ? "'" + *invocation.directory + "'" : "the current directory";
}

// The top of the working copy that holds the directory of -C, or the current one.
Checked<fs::path> working_copy_top(const Invocation& invocation) {
  const fs::path dir = path_from_utf8(invocation.directory.value_or("."));
  const auto not_a_working_copy = [&](const std::string& why) {
    return std::unexpected(Failure{ExitStatus::kNoBranch,
                                   place(invocation) + " is not a git working copy (" + why +
                                       "); run qel-sync inside one, or name one with -C <dir>"});
  };
  std::error_code error;
  // `error` is set when the path could not be examined; a plain file leaves it clear, and the
  // message then falls back to the fixed wording.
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

// The branch to sync in the working copy `top`. push takes a named branch as it is; pull and
// sync rebase what is checked out, so they need the checked-out branch even when one is named.
Checked<std::string> branch_to_sync(const Invocation& invocation, const fs::path& top) {
  const bool push = invocation.action == Action::kPush;
  // Returning here skips the look at what is checked out, so a named branch can be pushed even
  // when no branch is checked out.
  if (invocation.branch && push) {
    return *invocation.branch;
  }
  auto current = checked_out_branch(top);
  if (!current) {
    return std::unexpected(
        Failure{ExitStatus::kNoBranch,
                "no branch is checked out in " + place(invocation) + " (" +
                    one_line(current.error()) + "); check out one ('git switch <branch>')" +
                    (push ? std::string(", or name one: qel-sync push <branch>") : std::string())});
  }
  // Naming the branch that is already checked out is accepted and gives the same result as naming
  // none.
  if (invocation.branch && *invocation.branch != *current) {
    const std::string& wanted = *invocation.branch;
    return std::unexpected(
        Failure{ExitStatus::kNoBranch, std::string(push ? "push" : "pull and sync") +
                                           " work on the checked-out branch '" + *current +
                                           "', not '" + wanted + "'; check out '" + wanted +
                                           "' first ('git switch " + wanted + "')"});
  }
  return std::move(*current);
}

// One local git query in the working copy; its failures become the tool's.
// The library's options for the tool's own git runs: the same stop token and observer.
GitRunOptions query_options(const SyncOptions& options) {
  // The result points at the observer inside `options`, so `options` must outlive the git run. An
  // unset observer becomes a null pointer rather than a pointer to an empty function.
  return GitRunOptions{options.stop_token, options.observer ? &options.observer : nullptr, "query"};
}

Checked<std::string> query(const SyncOptions& options, const fs::path& top,
                           std::vector<std::string> args) {
  // The arguments arrive without the directory: {"stash", "list"} is run as -C <top> stash list,
  // which makes the query independent of the current directory.
  args.insert(args.begin(), {"-C", path_to_text_lossy(top)});
  GitResult result = run_git(args, std::nullopt, kSyncGitTimeLimit, query_options(options));
  if (!result) {
    return std::unexpected(Failure{exit_status_for(result.error()),
                                   git_failure_message("reading the refs", result.error())});
  }
  return std::move(*result);
}

// The commit id `ref` names, or nothing when there is no such ref.
Checked<std::optional<std::string>> ref_id(const SyncOptions& options, const fs::path& top,
                                           const std::string& ref) {
  // This calls run_git itself instead of query(), which would already have turned a missing ref
  // into a Failure; the raw GitError is needed to tell the two apart.
  std::vector<std::string> args{"-C", path_to_text_lossy(top), "rev-parse", "-q", "--verify", ref};
  GitResult result = run_git(args, std::nullopt, kSyncGitTimeLimit, query_options(options));
  if (result) {
    return std::optional<std::string>(std::move(*result));
  }
  // --verify -q fails without a word for a ref that does not exist.
  if (const auto* nonzero = std::get_if<GitError::Nonzero>(&result.error().kind);
      nonzero != nullptr && one_line(nonzero->stderr_text).empty()) {
    // A missing ref is a success holding an empty optional, so callers test twice: the outer value
    // for a git failure, the inner one for the ref.
    return std::optional<std::string>();
  }
  return std::unexpected(Failure{exit_status_for(result.error()),
                                 git_failure_message("reading the refs", result.error())});
}

Checked<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number that fits: "12x" stops before its end, while an empty text
  // or one beyond 64 bits sets `error`.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Failure{ExitStatus::kInternal, "git counted '" + one_line(text) +
                                                              "', not a number; please "
                                                              "report it"});
  }
  return value;
}

// The commits reachable from `from` and not from `without` (all of them without it).
Checked<std::uint64_t> count_commits(const SyncOptions& options, const fs::path& top,
                                     const std::optional<std::string>& from,
                                     const std::optional<std::string>& without) {
  // A ref that does not exist has no commits, so its empty id counts as 0 and git is not run.
  if (!from) {
    return 0;
  }
  std::vector<std::string> args{"rev-list", "--count", *from};
  if (without) {
    // The caret excludes a commit and all its ancestors: for a history A-B-C, "C ^A" counts B and
    // C, giving 2.
    args.push_back("^" + *without);
  }
  const auto counted = query(options, top, std::move(args));
  if (!counted) {
    return std::unexpected(counted.error());
  }
  return number(*counted);
}

// Returns the exit status as well as printing, so that a caller can end with "return report(...)".
int report(std::ostream& err, const Failure& failure) {
  err << "qel-sync: " << failure.message << '\n';
  return status_code(failure.status);
}

int report_git(std::ostream& err, std::string_view what, const GitError& error) {
  return report(err, Failure{exit_status_for(error), git_failure_message(what, error)});
}

// pull, push and sync.
int sync(const Invocation& invocation, const SyncOptions& options, std::ostream& out,
         std::ostream& err) {
  const std::string_view operation = invocation.action == Action::kPush   ? "push"
                                     : invocation.action == Action::kPull ? "pull"
                                                                          : "sync";
  // Checked ahead of the working copy and of any git run, so a call during the back-off changes
  // nothing and exits with success.
  if (invocation.if_due) {
    const SyncSettings record = load_sync_settings();
    // The message below dereferences next_retry_after_ts, which relies on a wait being returned
    // only for a record that has that time.
    if (const auto wait = time_until_due(record, now())) {
      out << operation << " not due: the back-off after the last failure ends "
          << describe_due(*wait) << " (" << *record.next_retry_after_ts
          << "); run without --if-due to " << operation << " now\n";
      return status_code(ExitStatus::kOk);
    }
  }

  const Checked<fs::path> top = working_copy_top(invocation);
  if (!top) {
    return report(err, top.error());
  }
  const Checked<std::string> branch = branch_to_sync(invocation, *top);
  if (!branch) {
    return report(err, branch.error());
  }

  // A plain push ends in this block: it makes no commit, does not pull, and does not retry when
  // origin has moved.
  if (invocation.action == Action::kPush) {
    if (const auto pushed = push_branch(*branch, *top, options); !pushed) {
      return report_git(err, "push", pushed.error());
    }
    out << "pushed " << *branch << " to origin\n";
    return status_code(ExitStatus::kOk);
  }

  bool committed = false;
  if (invocation.commit) {
    const std::string message =
        invocation.message.value_or(default_commit_message(host_name(), now_rfc3339()));
    // The commit comes before the refs are read and before the pull, so a failure here returns
    // with the branch not yet rebased.
    const auto made = commit_local_changes(*top, message, options);
    if (!made) {
      // Nonzero means that git ran and refused the commit, which has its own exit status; other
      // errors, such as a timeout, keep their general one.
      const bool refused = std::holds_alternative<GitError::Nonzero>(made.error().kind);
      return report(err,
                    Failure{refused ? ExitStatus::kCommitFailed : exit_status_for(made.error()),
                            commit_failure_message(made.error())});
    }
    committed = *made;
  }

  const std::string tracking_ref = "refs/remotes/origin/" + *branch;
  // Both refs are read before the pull, which can move them. `stash` is the baseline for noticing
  // a new stash entry, and `tracking_before` is where the count of incoming commits starts; either
  // may be empty when the ref does not exist yet.
  auto stash = ref_id(options, *top, "refs/stash");
  const auto tracking_before = ref_id(options, *top, tracking_ref);
  if (!stash || !tracking_before) {
    return report(err, !stash ? stash.error() : tracking_before.error());
  }
  // Said after every pull that moved the stash, also a failed one: a pull stashes first.
  const auto pull = [&]() -> std::expected<void, GitError> {
    auto pulled = pull_branch(*branch, *top, options);
    // The notice needs a stash that could be read, exists and differs from the baseline. A failure
    // to read it is passed over here, so that the caller still gets the result of the pull itself.
    if (auto stash_after = ref_id(options, *top, "refs/stash");
        stash_after && *stash_after && *stash_after != *stash) {
      err << "qel-sync: " << stash_notice() << '\n';
      // Moving the baseline keeps a second pull from announcing the same stash again.
      stash = std::move(stash_after);
    }
    return pulled;
  };

  if (const auto pulled = pull(); !pulled) {
    Failure failure{exit_status_for(pulled.error()), git_failure_message("pull", pulled.error())};
    // The hint is added only when there was no tracking ref before the pull and git itself
    // reported failure; a timeout or a git that did not start says nothing about the branch on
    // origin.
    if (!*tracking_before && std::holds_alternative<GitError::Nonzero>(pulled.error().kind)) {
      failure.message +=
          " (if origin does not have '" + *branch + "' yet, publish it once with 'qel-sync push')";
    }
    return report(err, failure);
  }
  if (invocation.action == Action::kPull) {
    out << "pulled origin/" << *branch << " into " << *branch
        << (committed ? " (local changes committed first)" : "") << '\n';
    return status_code(ExitStatus::kOk);
  }

  // sync: the push, and once more after another pull when origin moved in between.
  for (int attempt = 1;; ++attempt) {
    // Both ids are read before the push, because a successful push moves the tracking ref up to
    // the tip and the count of sent commits would then be 0. They are read again on a second
    // attempt, since the pull in between can move both.
    const auto tip = ref_id(options, *top, "refs/heads/" + *branch);
    const auto tracking = ref_id(options, *top, tracking_ref);
    if (!tip || !tracking) {
      return report(err, !tip ? tip.error() : tracking.error());
    }
    const auto pushed = push_branch(*branch, *top, options);
    if (pushed) {
      // With the tracking ref at A before the first pull, at C after it (A-B-C), and one local
      // commit D on top, `in` is 2 (B and C) and `sent` is 1 (D). `tracking_before` stays fixed
      // across attempts, so `in` also covers what a second pull brought.
      const auto in = count_commits(options, *top, *tracking, *tracking_before);
      const auto sent = count_commits(options, *top, *tip, *tracking);
      if (!in || !sent) {
        return report(err, !in ? in.error() : sent.error());
      }
      out << synced_line(*branch, *in, *sent, committed) << '\n';
      return status_code(ExitStatus::kOk);
    }
    const auto* nonzero = std::get_if<GitError::Nonzero>(&pushed.error().kind);
    // Only a push that git refused because of a race is worth another pull. The second attempt is
    // the last, which bounds the loop even when origin keeps moving.
    if (attempt == 2 || nonzero == nullptr || !is_push_race(nonzero->stderr_text)) {
      return report_git(err, "push", pushed.error());
    }
    if (const auto pulled = pull(); !pulled) {
      return report_git(err, "pull", pulled.error());
    }
  }
}

// The working copy's part of status -C.
Checked<WorkingCopyState> working_copy_state(const SyncOptions& options, const fs::path& top) {
  // Having no branch checked out is not a failure here: the result is kept in the state, the ahead
  // and behind counts are skipped, and the stash is still listed.
  WorkingCopyState state{.top = path_to_text_lossy(top), .branch = checked_out_branch(top)};
  if (state.branch) {
    const auto local = ref_id(options, top, "refs/heads/" + *state.branch);
    const auto tracking = ref_id(options, top, "refs/remotes/origin/" + *state.branch);
    if (!local || !tracking) {
      return std::unexpected(!local ? local.error() : tracking.error());
    }
    // Without a tracking ref there is nothing to compare with, so `ahead` and `behind` keep their
    // initial values.
    if (*tracking) {
      // The same two ids are counted in both directions: one unpushed commit and two fetched but
      // not merged give ahead 1 and behind 2. Nothing is fetched for this, so the counts are
      // relative to the last known state of origin.
      const auto ahead = count_commits(options, top, *local, *tracking);
      const auto behind = count_commits(options, top, *tracking, *local);
      if (!ahead || !behind) {
        return std::unexpected(!ahead ? ahead.error() : behind.error());
      }
      state.ahead = *ahead;
      state.behind = *behind;
    }
  }
  const auto stash = query(options, top, {"stash", "list", "--format=%gd"});
  if (!stash) {
    return std::unexpected(stash.error());
  }
  // run_git trims the output, so the last entry has no line end: "stash@{0}" and "stash@{1}" are
  // separated by one newline, and 1 + 1 gives 2 entries. Empty output would also come out as 1
  // without this check.
  if (!stash->empty()) {
    state.stash_entries =
        static_cast<std::uint64_t>(std::count(stash->begin(), stash->end(), '\n')) + 1;
  }
  return state;
}

int status(const Invocation& invocation, const SyncOptions& options, std::ostream& out,
           std::ostream& err) {
  std::optional<WorkingCopyState> working_copy;
  // The working copy is examined before anything is printed, so a bad directory gives an error and
  // no partial output, also with JSON.
  if (invocation.directory) {
    const auto top = working_copy_top(invocation);
    if (!top) {
      return report(err, top.error());
    }
    auto state = working_copy_state(options, *top);
    if (!state) {
      return report(err, state.error());
    }
    working_copy = std::move(*state);
  }
  const SyncSettings record = load_sync_settings();
  // The JSON holds the settings record alone; the working copy's state appears only in the text
  // form.
  if (invocation.json) {
    out << sync_settings_to_json_text(record) << '\n';
    return status_code(ExitStatus::kOk);
  }
  out << "settings file: " << utf8_of(settings_path()) << '\n' << status_text(record, now());
  if (working_copy) {
    out << working_copy_text(*working_copy);
  }
  return status_code(ExitStatus::kOk);
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop) {
  const auto invocation = parse_arguments(args);
  if (!invocation) {
    err << "qel-sync: " << invocation.error() << "; run 'qel-sync --help' for usage\n";
    return status_code(ExitStatus::kUsage);
  }
  SyncOptions options{.stop_token = std::move(stop)};
  if (invocation->verbose) {
    // The observer keeps a reference to `err`, which outlives it because `options` is local to
    // this call. Each line is flushed so that it shows up as the run is reported, not when the
    // command ends.
    options.observer = [&err](const GitRunReport& run) {
      err << "qel-sync: "
          << git_run_line(run.args, run.step, run.duration, run.end, run.exit_status) << '\n'
          << std::flush;
    };
  }
  // Only FatalError is turned into a message and status here; other exceptions pass through to the
  // caller.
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
  // Reached only when the action matches no case above, since each case returns.
  return status_code(ExitStatus::kInternal);
}

}  // namespace qel::cli
