/*
 * Renders the records of working copies as the text of the status command: a table, the conflict
 * copies, the stale entries, or one record in detail. An entry holds either a record or the error
 * that kept it from being read, so the functions test entry.record before they use it and name the
 * record file when it fails. The found copies run parallel to the entries by index, which ties the
 * two lists together. The current time is passed in, so that the ages in one output are measured
 * from the same moment.
 */
#include "status_list.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "cli_texts.h"
#include "common/base/system/environment.h"
#include "duration.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"

namespace qel::cli {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::string_view kNone = "-";
// The heading and both results of row_of must fill this many cells: a shorter initializer still
// compiles and leaves the last cells empty.
constexpr std::size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

std::string shown(const std::filesystem::path& path) {
  return one_line(path_to_text_lossy(path));
}

// Characters (code points) of UTF-8 text, for the alignment of the columns.
std::size_t width(std::string_view text) {
  // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 continue a character. An é
  // is the bytes C3 A9: C3 is counted, A9 is not, so its width is 1.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// "3 d": how long a span is, in its largest unit, rounded down.
std::string describe_span(seconds span) {
  // Integer division rounds down: 7199 s is 1 h, and 86399 s is 23 h.
  const std::int64_t total = span.count();
  if (total < 60) {
    return std::to_string(total) + " s";
  }
  if (total < 3600) {
    return std::to_string(total / 60) + " min";
  }
  if (total < 86400) {
    return std::to_string(total / 3600) + " h";
  }
  return std::to_string(total / 86400) + " d";
}

// A recorded time as the list shows it: "3 h ago", "never" or "unknown".
std::string time_ago(const std::optional<std::string>& timestamp, sys_seconds now) {
  if (!timestamp) {
    return "never";
  }
  const auto when = parse_timestamp(*timestamp);
  return when ? describe_ago(now - *when) : "unknown";
}

// "3 h ago (2025-03-14T06:26:53Z)" for the detail of one working copy.
std::string time_line(const std::optional<std::string>& timestamp, sys_seconds now) {
  std::string text = time_ago(timestamp, now);
  // The recorded text is added even when it could not be parsed, so that unknown appears next to
  // the value that caused it.
  if (timestamp) {
    text += " (" + one_line(*timestamp, 40) + ")";
  }
  return text;
}

// Shows the placeholder when there is no readable record or the working copy was not found, since
// no retry can be named for either. A readable record without a waiting time gives "any time".
std::string next_retry(const StoredWorkingCopyRecord& entry, sys_seconds now) {
  if (!entry.record || !entry.found) {
    return std::string(kNone);
  }
  const auto wait = time_until_due(entry.record->sync, now);
  return wait ? describe_due(*wait) : "any time";
}

// Needs an entry whose record failed to load, as it reads the error. The consequence is appended
// as it stands, so callers begin it with their own punctuation.
std::string unreadable_line(const StoredWorkingCopyRecord& entry, std::string_view consequence) {
  return "record file " + shown(entry.file) + " cannot be read (" + one_line(entry.record.error()) +
         ")" + std::string(consequence);
}

// The copies found for entry `index`, or null when it was not looked at.
const std::vector<std::string>* copies_of(std::span<const FoundCopies> copies, std::size_t index) {
  // Null and an empty list differ: the table shows the first as a dash and the second as 0. The
  // pointer refers into the caller's span and is valid only as long as that data.
  return index < copies.size() && copies[index] ? &*copies[index] : nullptr;
}

Row row_of(const StoredWorkingCopyRecord& entry, const std::vector<std::string>* copies,
           sys_seconds now) {
  // The state and the count are worked out before the record is tested, because the row of an
  // unreadable record shows them too.
  const std::string state(listed_state_text(listed_state(entry)));
  const std::string count = copies ? std::to_string(copies->size()) : std::string(kNone);
  if (!entry.record) {
    return {shown(entry.file),  std::string(kNone), state, std::string(kNone),
            std::string(kNone), std::string(kNone), count};
  }
  const WorkingCopyRecord& record = *entry.record;
  return {shown(record.path),
          record.branch ? one_line(*record.branch, 60) : std::string(kNone),
          state,
          time_ago(record.last_success_ts, now),
          std::to_string(record.sync.consecutive_failures),
          next_retry(entry, now),
          count};
}

// Goes over the rows twice, as the padding of the first row already depends on the widest cell of
// the last.
std::string table_text(const std::vector<Row>& rows) {
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      widths[column] = std::max(widths[column], width(row[column]));
    }
  }
  std::string text;
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      text += row[column];
      if (column + 1 < kColumns) {
        // With a column 6 wide, main gets 6 - 4 + 2 = 4 blanks. The width is the maximum over
        // these same rows, so the subtraction cannot go below zero. The last column gets no
        // padding, which keeps line ends free of blanks.
        text.append(widths[column] - width(row[column]) + 2, ' ');
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace

std::string describe_ago(seconds elapsed) {
  if (elapsed < seconds::zero()) {
    return "in the future";
  }
  return describe_span(elapsed) + " ago";
}

std::string status_list_text(std::span<const StoredWorkingCopyRecord> entries,
                             std::span<const FoundCopies> copies, sys_seconds now,
                             std::string_view records_dir) {
  if (entries.empty()) {
    return "no working copy has a record yet: qel-sync keeps one for each working copy it syncs, "
           "in " +
           one_line(records_dir) + "\n";
  }
  // The heading is an ordinary row, so its texts count towards the column widths.
  std::vector<Row> rows{Row{"working copy", "branch", "state", "last success", "failures",
                            "next retry", "conflict copies"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows.push_back(row_of(entries[i], copies_of(copies, i), now));
  }
  std::string text = table_text(rows);
  // A second pass, so that the reasons follow the finished table instead of breaking its lines
  // apart.
  for (const StoredWorkingCopyRecord& entry : entries) {
    if (!entry.record) {
      text += unreadable_line(entry,
                              "; the next sync of its working copy sets it aside and starts a new "
                              "record") +
              "\n";
    }
  }
  return text;
}

std::string conflict_copies_lines(std::span<const StoredWorkingCopyRecord> entries,
                                  std::span<const FoundCopies> copies) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::vector<std::string>* found = copies_of(copies, i);
    if (found == nullptr || found->empty()) {
      continue;
    }
    const StoredWorkingCopyRecord& entry = entries[i];
    // Only the name and the colon are added here; the count, the copies and the line breaks come
    // from conflict_copies_text.
    text += (entry.record ? shown(entry.record->path) : shown(entry.file)) + ": " +
            conflict_copies_text(*found);
  }
  return text;
}

// is_stale alone decides which entries get a line; the rest only picks the wording. The order of
// the tests matters: the record must be readable before its time is looked up, and the time must
// be present and parsed before an age is computed.
std::vector<std::string> stale_lines(std::span<const StoredWorkingCopyRecord> entries,
                                     sys_seconds now, std::chrono::milliseconds stale_after) {
  // The bound is written back from its value, not from what was typed: 120m shows as 2h.
  const std::string bound = "--stale-after " + duration_text(stale_after);
  std::vector<std::string> lines;
  for (const StoredWorkingCopyRecord& entry : entries) {
    if (!is_stale(entry, now, stale_after)) {
      continue;
    }
    if (!entry.record) {
      lines.push_back(unreadable_line(entry, ", so the freshness of its working copy is unknown"));
      continue;
    }
    const WorkingCopyRecord& record = *entry.record;
    const std::string path = shown(record.path);
    // The wording below takes this time as the last success when one is recorded, and otherwise as
    // the first attempt.
    const std::optional<std::string>& since = fresh_since(record);
    if (!since) {
      lines.push_back(path + " has never been synced by qel-sync (" + bound + ")");
      continue;
    }
    const auto when = parse_timestamp(*since);
    if (!when) {
      lines.push_back(path + ": its record's time '" + one_line(*since, 40) +
                      "' is not a timestamp, so its freshness is unknown (" + bound + ")");
    } else if (record.last_success_ts) {
      lines.push_back(path + " has not synced successfully for " + describe_span(now - *when) +
                      " (since " + *since + "; " + bound + ")");
    } else {
      lines.push_back(path + " has never synced successfully (first attempt " +
                      describe_ago(now - *when) + "; " + bound + ")");
    }
  }
  return lines;
}

std::string record_detail_text(const StoredWorkingCopyRecord& entry, sys_seconds now) {
  std::string text = "record file: " + shown(entry.file) + "\n";
  if (!entry.record) {
    return text + "record: cannot be read (" + one_line(entry.record.error()) +
           "); the next sync sets the file aside and starts a new record\n";
  }
  const WorkingCopyRecord& record = *entry.record;
  // Both conditions are needed: a record without attempt times but with sync settings that differ
  // from the defaults is still shown in full, with never for its times.
  if (!record.first_attempt_ts && !record.last_attempt_ts && record.sync == SyncSettings{}) {
    return text +
           "record: none yet (this working copy has not been synced with a record of its "
           "own)\n";
  }
  text += "state: " + std::string(listed_state_text(listed_state(entry))) + "\n";
  text += "last success: " + time_line(record.last_success_ts, now) + "\n";
  text += "last attempt: " + time_line(record.last_attempt_ts, now) + "\n";
  // status_text's first line is its state, which the record's own state line replaces here.
  const std::string bookkeeping = status_text(record.sync, now);
  const std::size_t state_end = bookkeeping.find('\n');
  // Copying starts just after the first line break; a text without one is kept whole.
  text += state_end == std::string::npos ? bookkeeping : bookkeeping.substr(state_end + 1);
  return text;
}

}  // namespace qel::cli
