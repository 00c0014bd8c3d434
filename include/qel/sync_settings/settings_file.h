// The tool's home directory and the SyncSettings record stored as member "sync" of
// "settings.json" there. Nothing is cached: every call reads the environment and the file anew.
//
//   #include "qel/sync_settings/settings_file.h"
//
//   const qel::SyncSettings record = qel::load_sync_settings();  // the default when missing
//   const auto saved = qel::update_sync_settings([](qel::SyncSettings& r) {
//     r.state = qel::SyncState::kEnabled;
//   });
//   if (!saved) {
//     std::cerr << "cannot save " << qel::settings_path() << ": " << saved.error().message();
//   }
//
// Writers and the settings lock. Every write of the settings file (save_sync_settings,
// update_sync_settings, update_settings_file) reads, changes and replaces the file while it
// holds the settings lock: an advisory lock between processes (and threads) on the lock file
// "settings.json.lock" beside the settings file, created by the first writer and never
// deleted. So writers in any number of processes never lose each other's updates, provided
// every part of the tool writes the file through these functions. A writer waits for the lock
// at most kSettingsLockWait; when that runs out it writes nothing and returns
// std::errc::timed_out. Where no lock file exists and the home directory refuses to create
// one, the lock is taken on the settings file itself: such writers exclude each other, but not
// writers that use a lock file, which only a process that may create files there makes.
// Readers take no lock: each replacement is atomic, so a load sees one whole file.
//
// What a crash can leave: the settings file holds its old or its new content, never a mix
// (except when the home directory refuses a new file, or a new file could not keep the owner:
// then, as a last resort, the file is rewritten in place); a killed writer leaves at most a
// temporary file ".settings.json.tmp-*" beside it, which the next write removes.
//
// Permissions: a write succeeds only where writing the settings file in place would have been
// allowed (a file this process may not write gives permission_denied, nothing changed), and
// the file keeps its owner and permission bits.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "qel/sync_settings/sync_settings.h"

namespace qel {

// Thrown when the program cannot go on (no home directory can be found or created). It is used
// for nothing else. Inside a test GoogleTest reports it as a failure of the running test; an
// uncaught one ends the program with the message on standard error and a non-zero status.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The home directory: QEL_HOME when it holds a non-empty text, else default_home_dir(). Creates
// the directory with its parents when nothing exists at the path. Throws FatalError when that
// creation fails.
[[nodiscard]] std::filesystem::path home_dir();

// The home directory that applies without QEL_HOME: LOCALAPPDATA\qel or
// USERPROFILE\AppData\Local\qel on Windows, $XDG_DATA_HOME/qel or $HOME/.local/share/qel
// elsewhere (a variable counts when it holds non-empty valid text; XDG_DATA_HOME only when
// absolute). Creates nothing. Throws FatalError
// when the environment names no directory.
[[nodiscard]] std::filesystem::path default_home_dir();

// home_dir() joined with "settings.json".
[[nodiscard]] std::filesystem::path settings_path();

// The record stored in the settings file, or the default record when the file is missing,
// unreadable, malformed, has no "sync" member or one the reader rejects. Never fails, but
// home_dir()'s FatalError passes through.
[[nodiscard]] SyncSettings load_sync_settings();

// How long a writer waits for the settings lock. Holders keep it for one read, change and
// replacement of the file (milliseconds, or about a second for a file of megabytes on a slow
// disk); the bound only matters when a holder hangs (a stopped process, a stalled network
// filesystem), and then the writer gives up with std::errc::timed_out and writes nothing.
inline constexpr std::chrono::milliseconds kSettingsLockWait{10'000};

// Stores `record` as member "sync" of the settings file, keeping every other member with its
// value and in its order, under the settings lock. The file is replaced atomically (written to
// a temporary file in the same directory, flushed, renamed over it): on any failure the old
// file is left unchanged and the error is returned. A file that exists but cannot be read as a
// JSON object, or whose "sync" member the reader rejects, is never overwritten: that is an
// error too. The home directory and the file are resolved once; a symbolic link at the file's
// path stays a link and the file it led to when read is the one replaced.
// Errors: the SettingsFileErrc codes of settings_error.h for a file that is not UTF-8, not
// JSON, not an object or holds a rejected "sync" member; std::errc::timed_out when the lock
// stayed taken for kSettingsLockWait; resource_deadlock_would_occur when the calling thread
// holds it already (inside update_settings_file's change); operation_canceled when something
// else replaced the file between the read and the replacement; otherwise the system's error of
// the lock, the read or the write (not_a_directory when the home is a regular file,
// permission_denied for a file this process may not write, file_too_large, no_space_on_device,
// ...), or not_enough_memory. Blocks on the lock, and on the file's read, write and flushes.
// home_dir()'s FatalError passes through.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& record);

// Changes the stored record in one step under the settings lock: reads it as
// load_sync_settings() would (the default record when the file or its "sync" member is
// missing), calls `change` on it and stores the result as save_sync_settings() does. A file
// that save_sync_settings() would refuse to overwrite is refused before `change` is called.
// Errors and blocking as save_sync_settings(); `change` runs while the lock is held, so it
// should be quick and must not write the settings file itself.
[[nodiscard]] std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

// For the parts of the tool that keep their own members in the settings file: a change gets
// the file's whole text (nothing when there is no file yet) and returns the new text, or an
// error that ends the update with nothing written.
using SettingsFileChange =
    std::function<std::expected<std::string, std::error_code>(std::optional<std::string> text)>;

// Changes the settings file in one step under the settings lock: reads it, calls `change` with
// its text, and replaces the file by the text returned, with the guarantees of
// save_sync_settings(). The new text must be a JSON object (strict JSON in UTF-8, no
// duplicate member names); otherwise nothing is written and the SettingsFileErrc of the fault is
// returned. Callers keep the members that are not theirs, "sync" included, as they found them.
// Errors and blocking as save_sync_settings(), plus what `change` returns; `change` runs while
// the lock is held, so it should be quick and must not call the writers of this header (they
// fail with resource_deadlock_would_occur).
[[nodiscard]] std::expected<void, std::error_code> update_settings_file(
    const SettingsFileChange& change);

}  // namespace qel
