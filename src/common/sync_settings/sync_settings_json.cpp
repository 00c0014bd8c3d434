/*
 * Converts a SyncSettings record to a JSON value and back. Reading is driven by the table kFields,
 * which pairs each key with a function that checks one value and stores it in the record: an
 * object looks its keys up there, an array uses the table by position. The first value that breaks
 * a rule ends the read, and its message travels up unchanged as the result. Writing does not use
 * the table but names each member itself, so a new field needs a row there and a line in
 * sync_settings_to_json.
 */
#include "common/sync_settings/sync_settings_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace qel {
namespace {

// Indexed by the number of a SyncState: sync_state_text casts the enum to an index and
// sync_state_from_text casts the index back. The order here therefore has to follow the enum's
// values.
constexpr std::array<std::string_view, 5> kStateTexts = {"unset", "enabled", "declined",
                                                         "remind-later", "failing"};

constexpr std::string_view kExpectedRecord = "struct SyncSettings";

using Rejection = std::unexpected<std::string>;

std::string quoted(std::string_view key) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "\"" + std::string(key).
  std::string out;
  out.reserve(key.size() + 2);
  out += '"';
  out += key;
  out += '"';
  return out;
}

// What a value is, for messages: its type name, never its content (which may be large).
std::string kind_of(const Json& value) {
  // The library's type_name() says just "number" for all three numeric types, so they are told
  // apart here; a rejected -1 or 1.0 then shows why it failed.
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return "unsigned integer";
    case Json::value_t::number_integer:
      return "signed integer";
    case Json::value_t::number_float:
      return "floating-point number";
    default:
      return value.type_name();
  }
}

std::expected<SyncState, std::string> read_state(const Json& value) {
  const std::string expected =
      "expected one of \"unset\", \"enabled\", \"declined\", \"remind-later\", \"failing\"";
  if (value.is_string()) {
    if (auto state = sync_state_from_text(value.get_ref<const std::string&>())) {
      return *state;
    }
    return Rejection("invalid value for \"state\": unknown state text, " + expected);
  }
  // The form an enum's unit variant takes as a map: {"failing": null}.
  if (value.is_object() && value.size() == 1) {
    // front() is available because an ordered_json object is a vector of key and value pairs, and
    // the size check above guarantees one.
    const auto& member = value.get_ref<const Json::object_t&>().front();
    if (auto state = sync_state_from_text(member.first); state && member.second.is_null()) {
      return *state;
    }
  }
  // Also the end for objects of the wrong shape: {"failing": 1}, {"other": null} and {} are all
  // reported as type "object".
  return Rejection("invalid type for \"state\": " + kind_of(value) + ", " + expected);
}

std::expected<std::optional<std::string>, std::string> read_optional_text(std::string_view key,
                                                                          const Json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (value.is_string()) {
    return value.get_ref<const std::string&>();
  }
  return Rejection("invalid type for " + quoted(key) + ": " + kind_of(value) +
                   ", expected a string or null");
}

std::expected<std::uint32_t, std::string> read_counter(std::string_view key, const Json& value) {
  // Only digits-only numbers parse as unsigned: "-0" is signed, "1.0" and "1e2" are floats.
  if (value.is_number_unsigned()) {
    const auto number = value.get<Json::number_unsigned_t>();
    // Compared at 64 bits before narrowing: 4294967295 passes, while 4294967296 is rejected where
    // the bare cast would turn it into 0.
    if (number <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(number);
    }
    return Rejection("invalid value for " + quoted(key) + ": " + std::to_string(number) +
                     ", expected an integer from 0 to 4294967295");
  }
  return Rejection("invalid type for " + quoted(key) + ": " + kind_of(value) +
                   ", expected an integer from 0 to 4294967295");
}

// The member pointer is a template argument, not a function argument, so every instantiation is a
// plain function with the signature that Field::read points to.
template <std::optional<std::string> SyncSettings::* Field>
std::expected<void, std::string> text_field(std::string_view key, const Json& value,
                                            SyncSettings& record) {
  auto text = read_optional_text(key, value);
  if (!text) {
    return Rejection(std::move(text.error()));
  }
  // Assigned only after a successful read; a null stores an empty optional here, replacing
  // whatever the field held.
  record.*Field = std::move(*text);
  return {};
}

template <std::uint32_t SyncSettings::* Field>
std::expected<void, std::string> counter_field(std::string_view key, const Json& value,
                                               SyncSettings& record) {
  auto number = read_counter(key, value);
  if (!number) {
    return Rejection(std::move(number.error()));
  }
  record.*Field = *number;
  return {};
}

// One row of kFields. `read` gets the key as well, because one function template serves several
// fields and its messages have to name the right one.
struct Field {
  std::string_view key;
  std::expected<void, std::string> (*read)(std::string_view, const Json&, SyncSettings&);
};

// Takes the key only to fit Field::read; the messages of read_state already name "state".
std::expected<void, std::string> state_field(std::string_view /*key*/, const Json& value,
                                             SyncSettings& record) {
  auto state = read_state(value);
  if (!state) {
    return Rejection(std::move(state.error()));
  }
  record.state = *state;
  return {};
}

// In declaration order, which is the order of the file and of the array form.
constexpr std::array<Field, 10> kFields = {{
    {"state", &state_field},
    {"remote_url", &text_field<&SyncSettings::remote_url>},
    {"last_prompted_ts", &text_field<&SyncSettings::last_prompted_ts>},
    {"remind_after_ts", &text_field<&SyncSettings::remind_after_ts>},
    {"acked_ts", &text_field<&SyncSettings::acked_ts>},
    {"consecutive_failures", &counter_field<&SyncSettings::consecutive_failures>},
    {"recovered_aborts", &counter_field<&SyncSettings::recovered_aborts>},
    {"last_failure_ts", &text_field<&SyncSettings::last_failure_ts>},
    {"last_failure_reason", &text_field<&SyncSettings::last_failure_reason>},
    {"next_retry_after_ts", &text_field<&SyncSettings::next_retry_after_ts>},
}};

// An absent text becomes an explicit null instead of a missing member, so the written object has
// the same keys for every record.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string_view sync_state_text(SyncState state) noexcept {
  const auto index = static_cast<std::size_t>(state);
  // A number outside the table is written as "unset" instead of reading past the array.
  return index < kStateTexts.size() ? kStateTexts[index] : kStateTexts[0];
}

std::optional<SyncState> sync_state_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) {
      return static_cast<SyncState>(i);
    }
  }
  return std::nullopt;
}

Json sync_settings_to_json(const SyncSettings& record) {
  // ordered_json keeps insertion order, so the sequence of these assignments is the member order
  // in the text.
  Json out = Json::object();
  out["state"] = std::string(sync_state_text(record.state));
  out["remote_url"] = text_or_null(record.remote_url);
  out["last_prompted_ts"] = text_or_null(record.last_prompted_ts);
  out["remind_after_ts"] = text_or_null(record.remind_after_ts);
  out["acked_ts"] = text_or_null(record.acked_ts);
  out["consecutive_failures"] = record.consecutive_failures;
  out["recovered_aborts"] = record.recovered_aborts;
  out["last_failure_ts"] = text_or_null(record.last_failure_ts);
  out["last_failure_reason"] = text_or_null(record.last_failure_reason);
  out["next_retry_after_ts"] = text_or_null(record.next_retry_after_ts);
  return out;
}

std::expected<SyncSettings, std::string> sync_settings_from_json(const Json& value) {
  SyncSettings record;
  if (value.is_object()) {
    // A key that matches no row falls out of the inner loop without an error, and a field whose
    // key never appears keeps the value it got from the default-constructed record.
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      for (const Field& field : kFields) {
        if (field.key == key) {
          if (auto read = field.read(field.key, member, record); !read) {
            // Fields read before this one may already be set, but the partly filled record is
            // dropped and the caller gets only the message.
            return Rejection(std::move(read.error()));
          }
          break;
        }
      }
    }
    return record;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    // Has to come before the loop, which uses the element's position as an index into kFields.
    if (elements.size() > kFields.size()) {
      return Rejection("invalid length " + std::to_string(elements.size()) + ", expected " +
                       std::string(kExpectedRecord) + " with at most 10 elements");
    }
    // Position decides the field: ["enabled", null, "x"] sets state, leaves remote_url absent and
    // puts "x" in last_prompted_ts. The other seven keep their defaults, and [] gives a default
    // record.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (auto read = kFields[i].read(kFields[i].key, elements[i], record); !read) {
        return Rejection(std::move(read.error()));
      }
    }
    return record;
  }
  return Rejection("invalid type: " + kind_of(value) + ", expected " +
                   std::string(kExpectedRecord));
}

}  // namespace qel
