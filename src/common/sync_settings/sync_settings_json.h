// The JSON form of the SyncSettings record: writing it, and reading it back by fixed rules.
//
// Writing gives an object with the ten members in declaration order, always all of them:
// "state" as its text, each optional text as a string or null, each counter as an unsigned
// integer.
//
// Reading accepts an object whose members with one of the ten keys (exact, case-sensitive)
// fill their fields in any order; other members are skipped and missing ones keep their
// defaults. Each field is strict:
// - "state": one of the five state texts, or an object with exactly one member whose key is
//   one of them and whose value is null;
// - optional texts: null (absent) or a string (the empty string is present);
// - counters: an integer written with digits alone (no sign, fraction or exponent) of at
//   most 4294967295; so 1.0, 1e2, -0, -1, 4294967296, "3" and null are rejected.
// An array of at most ten elements is read as the fields in declaration order (later fields
// keep their defaults). Anything that breaks a rule rejects the whole record; any other
// type of value is rejected with a message naming "struct SyncSettings".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync_settings/json_text.h"
#include "qel/sync_settings/sync_settings.h"
#include "qel/sync_settings/sync_settings_text.h"

namespace qel {

// sync_state_text (the file text of a state) is declared in qel/sync_settings/sync_settings_text.h.

// The state whose file text is exactly `text`, or nothing.
[[nodiscard]] std::optional<SyncState> sync_state_from_text(std::string_view text) noexcept;

// `record` as a JSON object with its ten members. Cannot fail (apart from std::bad_alloc).
[[nodiscard]] Json sync_settings_to_json(const SyncSettings& record);

// The record held by `value`, or a message saying which rule it breaks. Throws nothing but
// std::bad_alloc.
[[nodiscard]] std::expected<SyncSettings, std::string> sync_settings_from_json(const Json& value);

}  // namespace qel
