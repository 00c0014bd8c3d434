/*
 * Keeps one JSON record file per working copy in a directory under home_dir(), named by a hash of
 * the resolved git directory. Updates and removals run through with_records_lock, which lets one
 * thread of one process at a time change the directory; loading and listing take no lock and so
 * have to cope with files that vanish meanwhile. An update reads the old text, lets the caller's
 * function change the record and writes the new text back. A file that holds no readable record is
 * renamed out of the way, and the update is then run once more.
 */
#include "qel/sync/working_copy_records.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/files/file_lock.h"
#include "common/base/files/thread_lock_mark.h"
#include "common/base/system/environment.h"
#include "common/sync/records/record_json.h"
#include "common/sync/working_copy/layout.h"
#include "qel/sync/timestamp.h"
#include "qel/sync_settings/settings_file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordsDirName = "working-copies";
constexpr std::string_view kLockFileName = "records.lock";
constexpr std::string_view kAsideMarker = ".unreadable-";
// More files set aside within one second than this means something rewrites the file in a loop.
constexpr int kMaxAsideNames = 100;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Whether this thread holds the records lock: taking it again would wait for ourselves.
thread_local ThreadLockMark records_lock_mark;

// `path` absolute, with links resolved as far as it exists and without a trailing separator.
// A path the system cannot resolve stays as it is: the record is then named by its spelling.
fs::path resolved(const fs::path& path) {
  // The steps run from system calls to plain text work, so a failure in one still leaves a usable
  // path from the step before. Two spellings of one directory, such as a link and its target, must
  // come out equal here, or they would get two record files.
  std::error_code error;
  fs::path result = fs::absolute(path, error);
  if (error) {
    result = path;
  }
  fs::path canonical = fs::weakly_canonical(result, error);
  if (!error) {
    result = std::move(canonical);
  }
  result = result.lexically_normal();
  // A trailing separator leaves the file name empty: "/home/me/notes/" becomes "/home/me/notes". A
  // root such as "/" has no relative part and is kept.
  if (!result.has_filename() && result.has_relative_path()) {
    result = result.parent_path();
  }
  return result;
}

// `resolved_git_dir` must already have gone through resolved(), since the name is a hash of its
// text and another spelling gives another file.
fs::path record_file_in(const fs::path& dir, const fs::path& resolved_git_dir) {
  return dir / record_file_name(record_key_text(path_to_text_lossy(resolved_git_dir), kWindows));
}

bool is_directory_at(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Looks at the entry itself and not at a link's target, so a dangling link counts as present. So
// does an entry whose status cannot be read: only a definite "not found" lets the caller treat the
// record as absent, and other trouble shows up when the file is read.
bool is_record_present(const fs::path& file) {
  std::error_code error;
  return fs::symlink_status(file, error).type() != fs::file_type::not_found;
}

// Failures are returned inside `record` as a reason, so one bad file does not stop a listing. A
// record that was read counts as found only while its git directory is still a directory.
StoredWorkingCopyRecord read_stored(fs::path file) {
  StoredWorkingCopyRecord stored{.file = std::move(file), .record = WorkingCopyRecord{}};
  const auto bytes = read_file(stored.file);
  if (!bytes) {
    stored.record = std::unexpected("cannot be read: " + bytes.error().message());
    return stored;
  }
  stored.record = working_copy_record_from_text(*bytes);
  stored.found = stored.record && is_directory_at(stored.record->git_dir);
  return stored;
}

// The name an unreadable record file is moved to: "<name>.unreadable-<time>", with "-<n>" after
// it when that is taken.
std::expected<fs::path, std::error_code> aside_name(const fs::path& file) {
  std::string stamp;
  // Dropping '-' and ':' turns "2025-03-14T09:26:53Z" into "20250314T092653Z"; a colon is not
  // allowed in a Windows file name.
  for (const char c : now_rfc3339()) {
    if (c != '-' && c != ':') {
      stamp += c;
    }
  }
  // The marker comes after ".json", so the new name no longer has the form is_record_file_name
  // accepts and listings pass it over.
  const std::string base = path_to_text_lossy(file.filename()) + std::string(kAsideMarker) + stamp;
  // The first candidate has no number and the next one ends in "-2". The check and the later
  // rename are separate steps, so they rely on the records lock that the caller holds.
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const fs::path candidate =
        file.parent_path() / path_from_text(n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code error;
    if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
      return candidate;
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> set_aside(const fs::path& file) {
  auto aside = aside_name(file);
  if (!aside) {
    return std::unexpected(aside.error());
  }
  std::error_code error;
  fs::rename(file, *aside, error);
  if (error) {
    return std::unexpected(error);
  }
  return {};
}

// Runs `operation` on the records directory while this thread holds the records lock.
template <typename Operation>
auto with_records_lock(const Operation& operation) -> decltype(operation(fs::path())) {
  // The thread's mark is entered before the file lock is waited for, so a nested call on the same
  // thread returns an error instead of waiting for itself. `operation` must therefore not call
  // another function that comes through here.
  const auto held = records_lock_mark.enter();
  if (!held) {
    return std::unexpected(held.error());
  }
  const fs::path dir = working_copy_records_dir();
  std::error_code error;
  // The lock file lives in this directory, so the directory has to exist before the lock can be
  // acquired.
  fs::create_directories(dir, error);
  if (error) {
    return std::unexpected(error);
  }
  const auto lock = FileLock::acquire(dir / kLockFileName, kSettingsLockWait);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  return operation(dir);
}

}  // namespace

WorkingCopyRecord apply_outcome(WorkingCopyRecord record,
                                const std::expected<std::string, SyncError>& result,
                                std::string_view now, bool completes) {
  // The sync part goes through the overload for SyncSettings, and this function adds the three
  // times. The first attempt is set once and then kept, while the last attempt moves on failures
  // too. A success with `completes` false, such as a pull before its push, leaves the last success
  // as it was.
  record.sync = apply_outcome(std::move(record.sync), result, now);
  if (!record.first_attempt_ts) {
    record.first_attempt_ts = std::string(now);
  }
  record.last_attempt_ts = std::string(now);
  if (result && completes) {
    record.last_success_ts = std::string(now);
  }
  return record;
}

fs::path working_copy_records_dir() {
  return home_dir() / kRecordsDirName;
}

fs::path working_copy_record_file(const fs::path& git_dir) {
  return record_file_in(working_copy_records_dir(), resolved(git_dir));
}

std::expected<StoredWorkingCopyRecord, std::string> load_working_copy_record(const fs::path& repo) {
  const auto layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  const fs::path git_dir = resolved(layout->git_dir);
  fs::path file = record_file_in(working_copy_records_dir(), git_dir);
  // A working copy without a record yet is no error: it gets a default one with its paths filled
  // in, and nothing is written to disk. It counts as found because its layout has just been read.
  if (!is_record_present(file)) {
    return StoredWorkingCopyRecord{
        .file = std::move(file),
        .record = WorkingCopyRecord{.path = resolved(repo), .git_dir = git_dir},
        .found = true};
  }
  return read_stored(std::move(file));
}

std::expected<std::vector<StoredWorkingCopyRecord>, std::error_code> list_working_copy_records() {
  const fs::path dir = working_copy_records_dir();
  std::vector<StoredWorkingCopyRecord> records;
  std::error_code error;
  fs::directory_iterator entry(dir, error);
  if (error) {
    // The directory is created by the first update, so its absence means an empty list.
    if (error == std::errc::no_such_file_or_directory) {
      return records;
    }
    return std::unexpected(error);
  }
  for (; entry != fs::directory_iterator(); entry.increment(error)) {
    if (is_record_file_name(path_to_text_lossy(entry->path().filename()))) {
      StoredWorkingCopyRecord stored = read_stored(entry->path());
      // Removed since it was listed (forget_missing_working_copies): not there any more.
      if (!stored.record && !is_record_present(stored.file)) {
        continue;
      }
      records.push_back(std::move(stored));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops quietly and the
  // error has to be checked here. A partial list is not returned.
  if (error) {
    return std::unexpected(error);
  }
  // Readable records come first, by path; unreadable ones, and records with equal paths, are
  // ordered by file, which makes the order the same on each call.
  std::ranges::sort(records,
                    [](const StoredWorkingCopyRecord& a, const StoredWorkingCopyRecord& b) {
                      if (a.record.has_value() != b.record.has_value()) {
                        return a.record.has_value();
                      }
                      if (a.record) {
                        const std::string a_path = path_to_text_lossy(a.record->path);
                        const std::string b_path = path_to_text_lossy(b.record->path);
                        if (a_path != b_path) {
                          return a_path < b_path;
                        }
                      }
                      return a.file < b.file;
                    });
  return records;
}

std::expected<void, std::error_code> update_working_copy_record(
    const fs::path& repo, const fs::path& git_dir,
    const std::function<void(WorkingCopyRecord&)>& change) try {
  const fs::path path = resolved(repo);
  const fs::path resolved_git_dir = resolved(git_dir);
  return with_records_lock([&](const fs::path& dir) -> std::expected<void, std::error_code> {
    const fs::path file = record_file_in(dir, resolved_git_dir);
    bool unreadable = false;
    const FileChange apply =
        [&](std::optional<std::string> current) -> std::expected<std::string, std::error_code> {
      auto text = changed_record_text(current, path, resolved_git_dir, change);
      if (!text) {
        // update_file reports only an error code, so this flag tells a record that cannot be read
        // from a failure to read or write the file. Only the former may move the file away.
        unreadable = true;
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      }
      return std::move(*text);
    };
    auto updated = update_file(file, apply);
    if (!updated && unreadable) {
      // Kept for a person to look at; this working copy's record starts afresh.
      if (auto aside = set_aside(file); !aside) {
        return aside;
      }
      unreadable = false;
      // With the old file renamed, `apply` now starts from a default record. `change` did not run
      // in the first round, so it is not applied twice.
      updated = update_file(file, apply);
    }
    return updated;
  });
} catch (const std::bad_alloc&) {
  return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
}

std::expected<std::size_t, std::error_code> forget_missing_working_copies() try {
  return with_records_lock([](const fs::path&) -> std::expected<std::size_t, std::error_code> {
    // Listing takes no lock of its own, so it can be called while this thread holds it.
    const auto records = list_working_copy_records();
    if (!records) {
      return std::unexpected(records.error());
    }
    std::size_t removed = 0;
    for (const StoredWorkingCopyRecord& stored : *records) {
      // Unreadable records are kept, since nothing tells which git directory they belong to. The
      // first failed removal ends the run with its error, and files removed before it stay
      // removed.
      if (stored.record && !stored.found) {
        std::error_code error;
        fs::remove(stored.file, error);
        if (error) {
          return std::unexpected(error);
        }
        ++removed;
      }
    }
    return removed;
  });
} catch (const std::bad_alloc&) {
  return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace qel
