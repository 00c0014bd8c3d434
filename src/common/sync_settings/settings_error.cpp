/*
 * Gives SettingsFileErrc values the parts a std::error_code needs. make_error_code pairs the
 * enum's number with the one category object, and the standard library calls back into that object
 * for the message or for a comparison with a std::errc value.
 */
#include "qel/sync_settings/settings_error.h"

#include <string>

namespace qel {
namespace {

class SettingsFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "qel.settings_file"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<SettingsFileErrc>(value)) {
      case SettingsFileErrc::kNotUtf8:
        return "the settings file is not valid UTF-8; it was left unchanged";
      case SettingsFileErrc::kMalformed:
        return "the settings file is not well-formed JSON; it was left unchanged";
      case SettingsFileErrc::kNotObject:
        return "the settings file does not hold a JSON object; it was left unchanged";
      case SettingsFileErrc::kSyncRejected:
        return "the settings file's \"sync\" member is not a valid record; it was left "
               "unchanged";
    }
    // Reached only by a number outside the enum, since an error_code can carry any int.
    return "unknown settings file error";
  }

  [[nodiscard]] std::error_condition default_error_condition(int value) const noexcept override {
    // Makes a kNotUtf8 code compare equal to std::errc::illegal_byte_sequence; other numbers,
    // unknown ones included, equal invalid_argument.
    if (static_cast<SettingsFileErrc>(value) == SettingsFileErrc::kNotUtf8) {
      return std::errc::illegal_byte_sequence;
    }
    return std::errc::invalid_argument;
  }
};

}  // namespace

const std::error_category& settings_file_category() noexcept {
  // error_code compares categories by address, so every code has to refer to this single object.
  static const SettingsFileCategory category;
  return category;
}

std::error_code make_error_code(SettingsFileErrc error) noexcept {
  return {static_cast<int>(error), settings_file_category()};
}

}  // namespace qel
