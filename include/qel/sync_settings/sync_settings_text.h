// Text forms of the SyncSettings record for programs that show it, without the JSON library's
// types: the state's name and the record's JSON text as the settings file stores it.
//
//   const qel::SyncSettings record = qel::load_sync_settings();
//   std::cout << "state: " << qel::sync_state_text(record.state) << '\n'
//             << qel::sync_settings_to_json_text(record) << '\n';
#pragma once

#include <string>
#include <string_view>

#include "qel/sync_settings/sync_settings.h"

namespace qel {

// The file text of `state`: "unset", "enabled", "declined", "remind-later" or "failing".
[[nodiscard]] std::string_view sync_state_text(SyncState state) noexcept;

// `record` as the JSON text that the settings file holds as its member "sync": an object with
// the ten members in declaration order, in the file's pretty form, indented from column 0 (two
// spaces per level) and without a line break after the closing brace. Inside the file the same
// text stands two spaces further in. Texts with line breaks or other control characters stay
// on one line, escaped. Cannot fail (apart from std::bad_alloc).
[[nodiscard]] std::string sync_settings_to_json_text(const SyncSettings& record);

}  // namespace qel
