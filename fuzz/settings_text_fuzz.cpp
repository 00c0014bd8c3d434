// Fuzzes the settings file's text form: file text -> JSON -> record -> file text. Nothing may
// crash, and whatever is accepted must survive being written and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "round-trip check failed: %s\n", what);
    std::abort();
  }
}

// A record read from `value`, stored as a settings file and read back, is the same record.
void check_record(const qel::Json& value) {
  const auto record = qel::sync_settings_from_json(value);
  if (!record) {
    return;
  }
  qel::Json file = qel::Json::object();
  file["sync"] = qel::sync_settings_to_json(*record);
  const auto text = qel::write_json_text(file);
  const auto parsed = qel::parse_json_text(text);
  check(parsed.has_value(), "the written record is not readable JSON");
  const auto back = qel::sync_settings_from_json(parsed->at("sync"));
  check(back.has_value(), "the written record is rejected");
  check(*back == *record, "the record read back differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = qel::parse_json_text(text);
  if (!value) {
    return 0;
  }
  // The file text of an accepted value reads back as the same value and writes the same text.
  const std::string written = qel::write_json_text(*value);
  const auto again = qel::parse_json_text(written);
  check(again.has_value(), "written text is not readable");
  check(*again == *value, "value read back differs");
  check(qel::write_json_text(*again) == written, "second writing differs");

  check_record(*value);
  if (value->is_object() && value->contains("sync")) {
    check_record(value->at("sync"));
  }
  return 0;
}
