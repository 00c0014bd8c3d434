// The tool's home directory and the SyncSettings record stored as member "sync" of
// "settings.json" there. Nothing is cached: every call reads the environment and the file anew.
// No function holds a lock; callers must not overlap two of them on one home directory.
#pragma once

#include <expected>
#include <filesystem>
#include <stdexcept>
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

// The home directory that applies without QEL_HOME, by platform_default_home() of
// home_rules.h: LOCALAPPDATA\qel or USERPROFILE\AppData\Local\qel on Windows,
// $XDG_DATA_HOME/qel or $HOME/.local/share/qel elsewhere. Creates nothing. Throws FatalError
// when the environment names no directory.
[[nodiscard]] std::filesystem::path default_home_dir();

// home_dir() joined with "settings.json".
[[nodiscard]] std::filesystem::path settings_path();

// The record stored in the settings file, or the default record when the file is missing,
// unreadable, malformed, has no "sync" member or one the reader rejects. Never fails, but
// home_dir()'s FatalError passes through.
[[nodiscard]] SyncSettings load_sync_settings();

// Stores `record` as member "sync" of the settings file, keeping every other member with its
// value and in its order. The file is replaced atomically (written to a temporary file in the
// same directory, flushed, renamed over it): on any failure the old file is left unchanged and
// the error is returned. A file that exists but cannot be read as a JSON object, or whose
// "sync" member the reader rejects, is never overwritten: that is an error too.
// Errors: the SettingsFileErrc codes of settings_error.h for a file that is not UTF-8, not
// JSON, not an object or holds a rejected "sync" member; otherwise the system's error of the
// read or the write (not_a_directory when the home is a regular file, file_too_large,
// no_space_on_device, ...), or not_enough_memory. A symbolic link at the file's path stays a
// link and the file it points to is replaced; the file keeps its permission bits. Blocks on
// the file's read, write and flushes. home_dir()'s FatalError passes through.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& record);

}  // namespace qel
