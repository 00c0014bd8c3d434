/*
 * Reads and writes the JSON text of a working copy's record and derives the file name it is stored
 * under. Reading goes from bytes to a checked JSON object and then to a WorkingCopyRecord, and the
 * first problem ends it with a message that names the cause. A change takes the same way in,
 * applies the caller's function and lays the known members over the stored object, so that members
 * unknown to this code survive. For the name, the path text is normalised, hashed and written as
 * hexadecimal digits. Nothing here opens a file; callers pass text in and get text back.
 */
#include "common/sync/records/record_json.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync_settings/sync_settings_json.h"

namespace qel {
namespace {

constexpr std::string_view kPath = "path";
constexpr std::string_view kGitDir = "git_dir";
constexpr std::string_view kBranch = "branch";
constexpr std::string_view kFirstAttempt = "first_attempt_ts";
constexpr std::string_view kLastAttempt = "last_attempt_ts";
constexpr std::string_view kLastSuccess = "last_success_ts";
constexpr std::string_view kSync = "sync";

constexpr std::string_view kJsonSuffix = ".json";
constexpr std::size_t kKeyDigits = 16;

using Rejection = std::unexpected<std::string>;

std::string member_words(std::string_view key) {
  std::string words = "member \"";
  words += key;
  words += '"';
  return words;
}

const Json* find_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A path is required: missing, null, not a string and empty are all errors, unlike the optional
// texts below.
std::expected<std::filesystem::path, std::string> read_path(const Json& object,
                                                            std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr) {
    return Rejection(member_words(key) + " is missing");
  }
  if (!value->is_string()) {
    return Rejection(member_words(key) + " is not a text");
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) {
    return Rejection(member_words(key) + " is empty");
  }
  return path_from_text(text);
}

// A missing member and null both mean no value, while an empty string is kept as a text. Any other
// type is an error.
std::expected<std::optional<std::string>, std::string> read_optional_text(const Json& object,
                                                                          std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) {
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return Rejection(member_words(key) + " is neither a text nor null");
  }
  return std::optional<std::string>(value->get_ref<const std::string&>());
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::expected<WorkingCopyRecord, std::string> record_from_object(const Json& object) {
  WorkingCopyRecord record;
  auto path = read_path(object, kPath);
  if (!path) {
    return Rejection(std::move(path).error());
  }
  auto git_dir = read_path(object, kGitDir);
  if (!git_dir) {
    return Rejection(std::move(git_dir).error());
  }
  record.path = std::move(*path);
  record.git_dir = std::move(*git_dir);
  // Pairs each optional member with the field it fills, so that one loop reads and checks them
  // alike.
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 4> texts = {{
      {kBranch, &record.branch},
      {kFirstAttempt, &record.first_attempt_ts},
      {kLastAttempt, &record.last_attempt_ts},
      {kLastSuccess, &record.last_success_ts},
  }};
  for (const auto& [key, field] : texts) {
    auto text = read_optional_text(object, key);
    if (!text) {
      return Rejection(std::move(text).error());
    }
    *field = std::move(*text);
  }
  // A record without this member is accepted and keeps the default bookkeeping; one that is
  // present must parse, or the whole record is rejected.
  if (const Json* sync = find_member(object, kSync); sync != nullptr) {
    auto bookkeeping = sync_settings_from_json(*sync);
    if (!bookkeeping) {
      return Rejection(member_words(kSync) + ": " + bookkeeping.error());
    }
    record.sync = std::move(*bookkeeping);
  }
  return record;
}

// The encoding is checked before parsing, so bad bytes get their own message. A valid JSON array
// or number is rejected too, since the readers look members up by name.
std::expected<Json, std::string> object_from_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return Rejection("not valid UTF-8");
  }
  auto value = parse_json_text(bytes);
  if (!value) {
    return Rejection("not JSON (" + value.error() + ")");
  }
  if (!value->is_object()) {
    return Rejection("not a JSON object");
  }
  return std::move(*value);
}

}  // namespace

// Brings spellings of one path to one key. On Windows "C:\Notes\" becomes "c:/notes": separators
// and ASCII letters are unified, and other bytes stay as they are. Elsewhere case and backslashes
// count. Only one trailing slash is dropped.
std::string record_key_text(std::string_view path_text, bool windows) {
  std::string key(path_text);
  if (windows) {
    for (char& c : key) {
      if (c == '\\') {
        c = '/';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  // The roots keep their slash: "c:/" through this test, "/" through the size test below.
  const bool drive_root = key.size() == 3 && key[1] == ':' && windows;
  if (key.size() > 1 && key.back() == '/' && !drive_root) {
    key.pop_back();
  }
  return key;
}

// The 64-bit FNV-1a hash; the product wraps modulo 2^64 by design. Its result names record files,
// so changing a constant or the order of the two steps would make existing records unfindable.
std::uint64_t fnv1a_64(std::string_view text) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    // Without the cast, a byte from 0x80 up could be sign-extended where char is signed, and the
    // hash would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string record_file_name(std::string_view key_text) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::uint64_t hash = fnv1a_64(key_text);
  std::string name(kKeyDigits, '0');
  // Filled from the last digit backwards, four bits at a time. All 16 digits are written, so a
  // hash of 0x1f gives "000000000000001f.json".
  for (std::size_t i = kKeyDigits; i-- > 0;) {
    name[i] = kDigits[hash & 0xFU];
    hash >>= 4U;
  }
  name += kJsonSuffix;
  return name;
}

// Accepts just the form record_file_name produces, 21 characters with lowercase digits. The length
// is checked first, which keeps the indexing below in range.
bool is_record_file_name(std::string_view name) noexcept {
  if (name.size() != kKeyDigits + kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) {
    return false;
  }
  for (std::size_t i = 0; i < kKeyDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::expected<WorkingCopyRecord, std::string> working_copy_record_from_text(
    std::string_view bytes) {
  auto object = object_from_text(bytes);
  if (!object) {
    return Rejection(std::move(object).error());
  }
  return record_from_object(*object);
}

// Absent texts are written as null, not left out: changed_record_text copies these members over
// the stored ones, and an omitted member would leave its old value standing.
Json working_copy_record_to_json(const WorkingCopyRecord& record) {
  Json object = Json::object();
  object[std::string(kPath)] = path_to_text_lossy(record.path);
  object[std::string(kGitDir)] = path_to_text_lossy(record.git_dir);
  object[std::string(kBranch)] = optional_json(record.branch);
  object[std::string(kFirstAttempt)] = optional_json(record.first_attempt_ts);
  object[std::string(kLastAttempt)] = optional_json(record.last_attempt_ts);
  object[std::string(kLastSuccess)] = optional_json(record.last_success_ts);
  object[std::string(kSync)] = sync_settings_to_json(record.sync);
  return object;
}

Json listed_record_json(const StoredWorkingCopyRecord& entry, std::string_view state,
                        std::optional<bool> stale, std::optional<std::size_t> conflict_copies) {
  // An unreadable record gives an empty object, so each member taken from it becomes null and
  // "error" holds the message; the listing keeps the same members either way.
  Json members = entry.record ? working_copy_record_to_json(*entry.record) : Json::object();
  // Moves the value out, so each key may be taken only once.
  const auto take = [&members](std::string_view key) -> Json {
    const auto found = members.find(key);
    return found == members.end() ? Json(nullptr) : std::move(*found);
  };
  Json object = Json::object();
  object[std::string(kPath)] = take(kPath);
  object[std::string(kGitDir)] = take(kGitDir);
  object[std::string(kBranch)] = take(kBranch);
  object["state"] = state;
  object["found"] = entry.found;
  object["record_file"] = path_to_text_lossy(entry.file);
  object["error"] = entry.record ? Json(nullptr) : Json(entry.record.error());
  object[std::string(kFirstAttempt)] = take(kFirstAttempt);
  object[std::string(kLastAttempt)] = take(kLastAttempt);
  object[std::string(kLastSuccess)] = take(kLastSuccess);
  object["stale"] = stale ? Json(*stale) : Json(nullptr);
  object["conflict_copies"] = conflict_copies ? Json(*conflict_copies) : Json(nullptr);
  object[std::string(kSync)] = take(kSync);
  return object;
}

std::expected<std::string, std::string> changed_record_text(
    const std::optional<std::string>& current, const std::filesystem::path& path,
    const std::filesystem::path& git_dir, const std::function<void(WorkingCopyRecord&)>& change) {
  Json root = Json::object();
  WorkingCopyRecord record;
  if (current) {
    auto object = object_from_text(*current);
    // Stored text that cannot be read is an error, not a fresh start, so the caller gets no text
    // to replace it with.
    if (!object) {
      return Rejection(std::move(object).error());
    }
    auto stored = record_from_object(*object);
    if (!stored) {
      return Rejection(std::move(stored).error());
    }
    root = std::move(*object);
    record = std::move(*stored);
  }
  // Set before the change runs, so the caller's function sees the current paths and has the last
  // word on them.
  record.path = path;
  record.git_dir = git_dir;
  change(record);
  Json members = working_copy_record_to_json(record);
  // operator[] replaces a member in its place and appends a missing one.
  for (auto& [key, value] : members.items()) {
    root[key] = std::move(value);
  }
  return write_json_text(root);
}

}  // namespace qel
