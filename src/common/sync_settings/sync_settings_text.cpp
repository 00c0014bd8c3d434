/*
 * Chains the record's JSON conversion and the pretty writer, so the text follows the rules of
 * both.
 */
#include "qel/sync_settings/sync_settings_text.h"

#include <nlohmann/json.hpp>

#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"

namespace qel {

std::string sync_settings_to_json_text(const SyncSettings& record) {
  return write_json_text(sync_settings_to_json(record));
}

}  // namespace qel
