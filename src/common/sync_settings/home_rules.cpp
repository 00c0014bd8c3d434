/*
 * Builds the home directory's path from variables fetched through the lookup it is given, without
 * checking that the directory exists. home_override and platform_default_home do not call each
 * other, so a caller that wants QEL_HOME to win must ask for it first.
 */
#include "common/sync_settings/home_rules.h"

#include "common/base/system/environment.h"

namespace qel {
namespace {

// A variable that is unset, empty or not valid Unicode gives nothing.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::filesystem::path> home_override(const EnvLookup& env) {
  if (auto value = non_empty(env, "QEL_HOME")) {
    return path_from_text(*value);
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> windows_default_home(const EnvLookup& env) {
  if (auto local = non_empty(env, "LOCALAPPDATA")) {
    return path_from_text(*local) / "qel";
  }
  // An empty USERPROFILE is taken as it is and gives the relative path AppData\Local\qel.
  if (auto profile = env("USERPROFILE")) {
    return path_from_text(*profile) / "AppData" / "Local" / "qel";
  }
  return std::unexpected(
      "LOCALAPPDATA or USERPROFILE must be set on Windows: LOCALAPPDATA is unset, empty or "
      "not valid Unicode, and USERPROFILE is unset or not valid Unicode");
}

std::expected<std::filesystem::path, std::string> xdg_default_home(const EnvLookup& env) {
  if (auto data = non_empty(env, "XDG_DATA_HOME")) {
    // A relative value falls through to HOME instead of failing: "data" with HOME=/home/u gives
    // /home/u/.local/share/qel.
    if (std::filesystem::path path = path_from_text(*data); path.is_absolute()) {
      return path / "qel";
    }
  }
  if (auto home = non_empty(env, "HOME")) {
    // HOME is not tested for being absolute, so a relative one gives a relative result.
    return path_from_text(*home) / ".local" / "share" / "qel";
  }
  return std::unexpected(
      "XDG_DATA_HOME or HOME must be set: XDG_DATA_HOME is unset, empty, relative or not "
      "valid UTF-8, and HOME is unset, empty or not valid UTF-8");
}

// Only the choice is conditional; both rules are compiled and callable on every platform.
std::expected<std::filesystem::path, std::string> platform_default_home(const EnvLookup& env) {
#ifdef _WIN32
  return windows_default_home(env);
#else
  return xdg_default_home(env);
#endif
}

}  // namespace qel
