#include "qel/sync_settings/settings_file.h"

#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync_settings/home_rules.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"
#include "qel/sync_settings/settings_error.h"

namespace qel {
namespace {

constexpr std::string_view kSyncKey = "sync";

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

// The top-level object of the settings file at `path`; nothing when the file is missing.
std::expected<std::optional<Json>, std::error_code> read_settings_object(
    const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<Json>();
    }
    return std::unexpected(bytes.error());
  }
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(make_error_code(SettingsFileErrc::kNotUtf8));
  }
  auto value = parse_json_text(*bytes);
  if (!value) {
    return std::unexpected(make_error_code(SettingsFileErrc::kMalformed));
  }
  if (!value->is_object()) {
    return std::unexpected(make_error_code(SettingsFileErrc::kNotObject));
  }
  return std::optional<Json>(std::move(*value));
}

SyncSettings load_from(const std::filesystem::path& path) {
  const auto document = read_settings_object(path);
  if (!document) {
    return {};
  }
  const std::optional<Json>& root = *document;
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

std::expected<void, std::error_code> save_to(const std::filesystem::path& path,
                                             const SyncSettings& record) {
  auto document = read_settings_object(path);
  if (!document) {
    return std::unexpected(document.error());
  }
  std::optional<Json>& existing = *document;
  Json root = existing ? std::move(*existing) : Json::object();
  if (auto sync = root.find(kSyncKey); sync != root.end()) {
    // A member that load could not read holds something we do not understand; keep it.
    if (!sync_settings_from_json(*sync)) {
      return std::unexpected(make_error_code(SettingsFileErrc::kSyncRejected));
    }
    *sync = sync_settings_to_json(record);
  } else {
    root[std::string(kSyncKey)] = sync_settings_to_json(record);
  }
  return replace_file_atomically(path, write_json_text(root));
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
  return home_dir() / "settings.json";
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
  try {
    return save_to(settings_path(), record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace qel
