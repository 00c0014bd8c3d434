// The settings file's text form: a strict JSON (RFC 8259) reader and the byte-exact pretty
// writer. Values are nlohmann ordered_json, so objects keep their members in text order.
//
// Reading is stricter than the library's defaults, and every choice is fixed here:
// - exactly one value, with only space, tab, line feed and carriage return around it; a
//   byte-order mark, a comment, a trailing comma or anything after the value is malformed;
// - at most kMaxJsonDepth levels of arrays and objects (the top-level value is level 1); a
//   deeper text is rejected as soon as the parser reaches the level, so neither the stack nor
//   memory grows with the nesting of a hostile text;
// - a key that occurs twice in one object counts once: the last value, at the position of
//   the first occurrence;
// - strings must be valid UTF-8 and their \u escapes well-formed surrogate pairs;
// - positive integers up to 18446744073709551615 are held as unsigned, negative ones from
//   -9223372036854775808 as signed integers; every other number as a double. "-0" is the
//   integer 0. A number beyond the range of a double is malformed; one too small for it
//   becomes 0.0.
// The reader throws nothing but std::bad_alloc.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qel {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse_json_text accepts.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Parses `text` by the rules above. Returns the value, or a message saying why the text is
// malformed. Time and memory are linear in the size of the text.
[[nodiscard]] std::expected<Json, std::string> parse_json_text(std::string_view text);

// Returns `value` as pretty text: each member or element on a line of its own, indented by
// two spaces per level, `"key": value`, "{}" and "[]" for empty containers, no line break
// after the last character. Strings escape `"` and `\`, write U+0008, U+0009, U+000A,
// U+000C, U+000D as \b \t \n \f \r and other characters below U+0020 as \u00xx (lower-case
// hex); everything else, "/", DEL and non-ASCII included, is written as it is. A string
// that is not valid UTF-8 (only possible for values built in code) is written with U+FFFD
// for each ill-formed sequence, so the text is always valid UTF-8. Integers are written in
// decimal; doubles in the shortest form that reads back as the same double (with ".0" when
// integral, "1e+300" style exponents), non-finite ones as null; binary values as arrays of
// their bytes. Cannot fail (apart from std::bad_alloc); linear in the size of the result.
[[nodiscard]] std::string write_json_text(const Json& value);

}  // namespace qel
