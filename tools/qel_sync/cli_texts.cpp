/*
 * Words the record, the working copy, sync results, settled conflicts and git runs for the
 * terminal. Most functions build a string from the values passed in and send free text, such as
 * paths and git's messages, through one_line, so that a line break inside it cannot split a line
 * of output. Larger texts are put together from smaller ones: the status text uses describe_due,
 * and the watch line uses synced_line. Nothing here reads a clock or runs git; the caller supplies
 * times and states.
 */
#include "cli_texts.h"

#include <algorithm>
#include <string>

#include "common/base/text/utf8.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"
#include "qel/sync_settings/sync_settings_text.h"

namespace qel::cli {
namespace {

using std::chrono::seconds;

// Works on single bytes. Those from 0x80 up, which make up non-ASCII UTF-8 characters, do not
// match, so collapsing white space cannot break such a character apart.
bool is_space_or_control(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

// UTF-8 continuation bytes have the form 10xxxxxx. Counting the bytes that are not of this form
// counts code points: "é" is C3 A9, and only C3 counts.
bool is_continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

}  // namespace

std::string describe_due(seconds remaining) {
  const std::int64_t total = remaining.count();
  if (total <= 0) {
    return "due now";
  }
  if (total < 60) {
    return "in " + std::to_string(total) + " s";
  }
  // Rounded up, so the text never names a time before the real one.
  const std::int64_t minutes = total / 60 + (total % 60 != 0 ? 1 : 0);
  // The unit is chosen after rounding, so 3541 s becomes 60 min and reads "in 1 h", not "in 60
  // min".
  if (minutes < 60) {
    return "in " + std::to_string(minutes) + " min";
  }
  if (minutes < 24 * 60) {
    std::string text = "in " + std::to_string(minutes / 60) + " h";
    if (minutes % 60 != 0) {
      text += " " + std::to_string(minutes % 60) + " min";
    }
    return text;
  }
  // Hours are rounded up as well, for the same reason as the minutes: 1441 minutes become 25 hours
  // and read "in 1 d 1 h".
  const std::int64_t hours = minutes / 60 + (minutes % 60 != 0 ? 1 : 0);
  std::string text = "in " + std::to_string(hours / 24) + " d";
  if (hours % 24 != 0) {
    text += " " + std::to_string(hours % 24) + " h";
  }
  return text;
}

std::string one_line(std::string_view text, std::size_t max_chars) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (is_space_or_control(static_cast<unsigned char>(c))) {
      // The space is only noted here and written when a visible byte follows. Leading blanks are
      // dropped because collapsed is still empty, and trailing ones because nothing follows them.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) {
      collapsed += ' ';
      pending_space = false;
    }
    collapsed += c;
  }

  constexpr std::string_view kEllipsis = "...";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(collapsed[i]))) {
      ++chars;
    }
  }
  if (chars <= max_chars) {
    return collapsed;
  }
  // Keep max_chars - 3 characters and the ellipsis; a limit below 3 keeps only the ellipsis.
  const std::size_t keep = max_chars > kEllipsis.size() ? max_chars - kEllipsis.size() : 0;
  // Stops at the first byte of the character after the last one kept, so end never falls inside a
  // multi-byte character. With keep = 1, "éa" runs over C3 and A9 and stops at "a" with end = 2.
  std::size_t end = 0;
  for (std::size_t kept = 0; end < collapsed.size(); ++end) {
    if (!is_continuation(static_cast<unsigned char>(collapsed[end]))) {
      if (kept == keep) {
        break;
      }
      ++kept;
    }
  }
  collapsed.resize(end);
  // The cut can fall right after a space. "ab cdefgh" with a limit of 6 keeps "ab ", and trimming
  // makes it "ab..." rather than "ab ...".
  while (!collapsed.empty() && collapsed.back() == ' ') {
    collapsed.pop_back();
  }
  return collapsed + std::string(kEllipsis);
}

std::string status_text(const SyncSettings& record, std::chrono::sys_seconds now) {
  std::string text = "state: " + std::string(sync_state_text(record.state));
  if (records_missing_remote(record)) {
    text += " (the remote repository was not found)";
  }
  text += "\nfailures in a row: " + std::to_string(record.consecutive_failures);

  text += "\nlast failure: ";
  // "none" needs both fields to be absent; a record with just a reason still shows it, after
  // "(time unknown)".
  if (!record.last_failure_ts && !record.last_failure_reason) {
    text += "none";
  } else {
    text += record.last_failure_ts ? one_line(*record.last_failure_ts, 40) : "(time unknown)";
    if (record.last_failure_reason) {
      text += ": " + one_line(*record.last_failure_reason);
    }
  }

  text += "\nnext retry: ";
  if (!record.next_retry_after_ts) {
    text += "any time (no back-off)";
  } else if (const auto due = parse_timestamp(*record.next_retry_after_ts)) {
    // A retry time already past gives a negative difference, which describe_due words as "due
    // now". The stored text is shown unshortened because it has just parsed as a timestamp.
    text += describe_due(*due - now) + " (" + *record.next_retry_after_ts + ")";
  } else {
    text +=
        "'" + one_line(*record.next_retry_after_ts, 40) + "' (not a time: --if-due runs at once)";
  }

  text += "\ninterrupted rebases cleared: " + std::to_string(record.recovered_aborts) + "\n";
  return text;
}

std::string working_copy_text(const WorkingCopyState& state) {
  std::string text = "working copy: " + one_line(state.top, 400) + "\nbranch: ";
  // Without a branch, state.branch holds the reason instead, and the origin line is left out since
  // there is no name to build it from.
  if (!state.branch) {
    text += "none (" + one_line(state.branch.error()) + ")\n";
  } else {
    const std::string tracking = "origin/" + one_line(*state.branch);
    text += one_line(*state.branch) + "\n" + tracking + ": ";
    // Both counts must be present before either is read; one alone is treated as not fetched.
    if (state.ahead && state.behind) {
      text += std::to_string(*state.ahead) + (*state.ahead == 1 ? " commit" : " commits") +
              " ahead, " + std::to_string(*state.behind) + " behind (as of the last fetch)\n";
    } else {
      text += "not fetched yet\n";
    }
  }
  text += "stash entries: " + std::to_string(state.stash_entries);
  if (state.stash_entries > 0) {
    text += " ('git stash list' shows them, 'git stash pop' brings back the newest)";
  }
  return text + "\n" + conflict_copies_text(state.conflict_copies);
}

std::string conflict_copies_text(std::span<const std::string> copies) {
  std::string text = "conflict copies: " + std::to_string(copies.size()) + "\n";
  for (const std::string& copy : copies) {
    text += "  " + one_line(copy, 400) + "\n";
  }
  return text;
}

std::string synced_line(std::string_view branch, std::uint64_t in, std::uint64_t out,
                        bool committed) {
  std::string line = "synced " + std::string(branch) + ": " + std::to_string(in) +
                     (in == 1 ? " commit" : " commits") + " in, " + std::to_string(out) + " out";
  // The note is added last, so the counts keep their place in the line whether or not a commit was
  // made.
  if (committed) {
    line += " (local changes committed first)";
  }
  return line;
}

std::string default_commit_message(std::string_view host, std::string_view time) {
  // Shortening comes before the empty test, so a host name made of nothing but blanks also falls
  // back to "qel-sync".
  std::string name = one_line(host, 64);
  if (name.empty()) {
    name = "qel-sync";
  }
  return name + ": sync " + std::string(time);
}

std::string synced_line(const SyncReport& report) {
  return synced_line(report.branch, report.commits_in, report.commits_out, report.committed) +
         (report.published ? " (published on origin)" : "");
}

std::string watch_sync_line(const WatchSync& sync, std::string_view time) {
  std::string line = std::string(time) + " " + watch_reason_name(sync.reason) + ": ";
  // The report is read only when there is no error. After a failure the line stays open at ": "
  // for the caller to finish.
  if (!sync.error) {
    line += synced_line(sync.report);
  }
  return line;
}

std::string settlement_line(const Settlement& settled) {
  std::string line = "settled '" + one_line(settled.path, 400) + "' (" + one_line(settled.kind) +
                     "): kept " +
                     (settled.kept == SettledSide::kBoth
                          ? std::string("both")
                          : "the " + std::string(to_string(settled.kept)) + " version");
  // With no commit recorded for the other version there is nothing to point git show at, so the
  // line ends after the side kept.
  if (!settled.other_commit.empty()) {
    const std::string_view other = settled.kept == SettledSide::kRemote ? "local" : "remote";
    // other_path is used when the other version lay under a different name; when it is empty, both
    // sides share path.
    line += "; the " + std::string(other) + "'s: git show " + settled.other_commit + ":" +
            one_line(settled.other_path.empty() ? settled.path : settled.other_path, 400);
  }
  return line;
}

std::string conflict_copy_line(const Settlement& settled) {
  std::string line = "conflict in " + one_line(settled.path, 400) + ": the other side's version ";
  if (!settled.other_side.empty()) {
    line += "(" + one_line(settled.other_side, 80) + ") ";
  }
  return line + "is in " + one_line(settled.copy, 400);
}

std::string kept_before_undo_notice(std::string_view id) {
  return "changes made while an earlier pull's rebase waited were kept in git's stash (" +
         std::string(id) + ") before that rebase was undone; 'git stash list' shows it";
}

std::string_view stash_notice() noexcept {
  return "local changes were put aside in git's stash as stash@{0}; 'git stash pop' in the "
         "working copy brings them back (--commit commits them instead)";
}

std::string git_run_line(std::span<const std::string> args, std::string_view step,
                         std::chrono::nanoseconds duration, GitRunEnd end, int exit_status) {
  std::string line = "git";
  for (const std::string& arg : args) {
    // An empty argument is not plain, so it appears as '' instead of vanishing between two spaces.
    // Characters such as "*" or "$" do not cause quoting.
    const bool plain = !arg.empty() && std::none_of(arg.begin(), arg.end(), [](char c) {
      return is_space_or_control(static_cast<unsigned char>(c)) || c == '\'' || c == '"';
    });
    line += ' ';
    if (plain) {
      line += arg;
      continue;
    }
    line += '\'';
    for (const char c : arg) {
      // Doubling marks a quote inside the quotes: it's is shown as 'it''s'. This is for reading,
      // as a shell would join the two parts and lose the quote.
      line += c == '\'' ? std::string("''") : std::string(1, c);
    }
    line += '\'';
  }
  line += " [" + std::string(step) + "]: " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
          " ms, ";
  // exit_status is read only for kExited; the other ends ignore it. kIoFailed leaves the switch
  // for the final return, which also gives a value outside the enumerators an answer.
  switch (end) {
    case GitRunEnd::kExited:
      return line + "exit " + std::to_string(exit_status);
    case GitRunEnd::kTimedOut:
      return line + "timed out";
    case GitRunEnd::kCancelled:
      return line + "cancelled";
    case GitRunEnd::kNotStarted:
      return line + "not started";
    case GitRunEnd::kIoFailed:
      break;
  }
  return line + "I/O error";
}

}  // namespace qel::cli
