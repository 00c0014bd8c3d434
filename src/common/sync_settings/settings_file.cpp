#include "qel/sync_settings/settings_file.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/files/file_lock.h"
#include "common/base/files/thread_lock_mark.h"
#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync_settings/home_rules.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/settings_file_testing.h"
#include "common/sync_settings/sync_settings_json.h"
#include "qel/sync_settings/settings_error.h"

namespace qel {
namespace {

constexpr std::string_view kSyncKey = "sync";
constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kLockFileName = "settings.json.lock";

EnvLookup process_environment() {
  return [](std::string_view name) { return get_env_text(name); };
}

// Makes sure something exists at `path`; creates the directory and its parents otherwise.
// An entry that cannot be examined counts as missing, so its creation reports the problem.
std::filesystem::path ensure_exists(std::filesystem::path path, std::string_view failure) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    return path;
  }
  error.clear();
  std::filesystem::create_directories(path, error);
  if (error) {
    throw FatalError(std::string(failure) + ": " + error.message() + " (" +
                     path_to_text_lossy(path) + ")");
  }
  return path;
}

// The top-level object of the settings file text `bytes`.
std::expected<Json, std::error_code> parse_settings_object(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(make_error_code(SettingsFileErrc::kNotUtf8));
  }
  auto value = parse_json_text(bytes);
  if (!value) {
    return std::unexpected(make_error_code(SettingsFileErrc::kMalformed));
  }
  if (!value->is_object()) {
    return std::unexpected(make_error_code(SettingsFileErrc::kNotObject));
  }
  return std::move(*value);
}

SyncSettings load_from(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  if (!bytes) {
    return {};
  }
  const auto root = parse_settings_object(*bytes);
  if (!root) {
    return {};
  }
  const auto sync = root->find(kSyncKey);
  if (sync == root->end()) {
    return {};
  }
  auto record = sync_settings_from_json(*sync);
  return record ? std::move(*record) : SyncSettings{};
}

// The settings file's new text: the stored record (the default when there is none) changed by
// `change`, as member "sync" of the file's object `current`. Refuses a file it could not carry
// over whole.
std::expected<std::string, std::error_code> change_record(
    const std::optional<std::string>& current, const std::function<void(SyncSettings&)>& change) {
  Json root = Json::object();
  if (current) {
    auto document = parse_settings_object(*current);
    if (!document) {
      return std::unexpected(document.error());
    }
    root = std::move(*document);
  }
  SyncSettings record;
  auto sync = root.find(kSyncKey);
  if (sync != root.end()) {
    // A member that load could not read holds something we do not understand; keep it.
    auto stored = sync_settings_from_json(*sync);
    if (!stored) {
      return std::unexpected(make_error_code(SettingsFileErrc::kSyncRejected));
    }
    record = std::move(*stored);
  }
  change(record);
  if (sync != root.end()) {
    *sync = sync_settings_to_json(record);
  } else {
    root[std::string(kSyncKey)] = sync_settings_to_json(record);
  }
  return write_json_text(root);
}

using Clock = std::chrono::steady_clock;

std::atomic<std::chrono::milliseconds::rep> lock_wait{kSettingsLockWait.count()};

// Whether this thread holds the settings lock: taking it again would wait for ourselves.
thread_local ThreadLockMark settings_lock_mark;

bool refuses_new_file(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::read_only_file_system;
}

// The settings lock of `home`: the lock file, or the settings file itself where no lock file
// exists and the directory refuses to make one. A settings file locked in that way and replaced
// by a rename before we got it is locked again, so the lock is always on the current file.
std::expected<FileLock, std::error_code> lock_settings(const std::filesystem::path& home) {
  const std::chrono::milliseconds wait(lock_wait.load());
  const Clock::time_point deadline = Clock::now() + wait;
  const std::filesystem::path lock_path = home / kLockFileName;
  auto lock = FileLock::acquire(lock_path, wait);
  std::error_code missing;
  if (lock || !refuses_new_file(lock.error()) ||
      std::filesystem::symlink_status(lock_path, missing).type() !=
          std::filesystem::file_type::not_found) {
    return lock;
  }
  const std::filesystem::path file = home / kSettingsFileName;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
    auto on_file = FileLock::acquire_existing(file, left);
    if (!on_file) {
      return std::unexpected(
          on_file.error() == std::errc::no_such_file_or_directory ? lock.error() : on_file.error());
    }
    if (on_file->is_file_at(file)) {
      return on_file;
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
  }
}

// Runs update_file on the settings file of the home directory under the settings lock.
std::expected<void, std::error_code> update_locked(const FileChange& change) {
  const auto held = settings_lock_mark.enter();
  if (!held) {
    return std::unexpected(held.error());
  }
  const std::filesystem::path home = home_dir();
  const auto lock = lock_settings(home);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  return update_file(home / kSettingsFileName, change);
}

// Allocation failures are caught around the whole operation: building paths and texts
// allocates. FatalError is no bad_alloc and passes through.
template <typename Operation>
std::expected<void, std::error_code> without_bad_alloc(const Operation& operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace

std::filesystem::path default_home_dir() {
  auto path = platform_default_home(process_environment());
  if (!path) {
    throw FatalError(path.error());
  }
  return std::move(*path);
}

std::filesystem::path home_dir() {
  if (auto path = home_override(process_environment())) {
    return ensure_exists(std::move(*path), "Failed to create QEL_HOME directory");
  }
  return ensure_exists(default_home_dir(), "Failed to create qel home directory");
}

std::filesystem::path settings_path() {
  return home_dir() / kSettingsFileName;
}

// Allocation failures are caught around the path too: building it allocates. FatalError is
// no bad_alloc and passes through.
SyncSettings load_sync_settings() {
  try {
    return load_from(settings_path());
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& record) {
  return update_sync_settings([&](SyncSettings& stored) { stored = record; });
}

std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
  return without_bad_alloc([&] {
    return update_locked(
        [&](std::optional<std::string> current) { return change_record(current, change); });
  });
}

std::expected<void, std::error_code> update_settings_file(const SettingsFileChange& change) {
  return without_bad_alloc([&] {
    return update_locked(
        [&](std::optional<std::string> current) -> std::expected<std::string, std::error_code> {
          auto text = change(std::move(current));
          if (text) {
            if (auto checked = parse_settings_object(*text); !checked) {
              return std::unexpected(checked.error());
            }
          }
          return text;
        });
  });
}

namespace test_hooks {

std::chrono::milliseconds set_settings_lock_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(lock_wait.exchange(wait.count()));
}

std::expected<void, std::error_code> save_sync_settings_unlocked(const SyncSettings& record) {
  return without_bad_alloc([&] {
    return update_file(settings_path(), [&](std::optional<std::string> current) {
      return change_record(current, [&](SyncSettings& stored) { stored = record; });
    });
  });
}

}  // namespace test_hooks
}  // namespace qel
