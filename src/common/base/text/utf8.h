// Text helpers shared by the library and its tests: lenient UTF-8 decoding, validation,
// Unicode white-space trimming and the escaped ("quoted") form used in diagnostics; the one
// UTF-8 decoder and encoder, for conversions to other encodings (wide_text_win.h).
// All functions are pure and allocation is the only thing that can fail (std::bad_alloc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// One character of UTF-8 text as decode_utf8_at() reads it.
struct Utf8Char {
  char32_t code_point;  // U+FFFD for an ill-formed sequence
  std::size_t length;   // the bytes read, at least 1: an ill-formed sequence's maximal subpart
  bool well_formed;
};

// Decodes the character that starts at byte `i` of `bytes`; `i` must be below bytes.size().
// An ill-formed sequence reads as U+FFFD over its maximal subpart, the same unit that
// decode_utf8_lossy() replaces, so stepping by `length` visits what it would produce.
[[nodiscard]] Utf8Char decode_utf8_at(std::string_view bytes, std::size_t i) noexcept;

// Appends the UTF-8 form of `code_point` to `out`; it must be a Unicode scalar value (at most
// U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Returns `bytes` as well-formed UTF-8: every ill-formed sequence is replaced by U+FFFD, one
// replacement per maximal subpart (so "\xC0\x80" gives two, a truncated 4-byte sequence one, an
// encoded surrogate three). Well-formed input comes back unchanged.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Returns `text` without leading and trailing characters that have the Unicode White_Space
// property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Inner white space stays. `text` must be well-formed UTF-8.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// Returns `text` in double quotes with `"` and `\` preceded by a backslash, tab, line feed and
// carriage return as \t, \n, \r, NUL as \0, and every other control character (U+0001-U+001F,
// U+007F-U+009F) as \u{hex} in lower case. Other characters stay as they are. `text` must be
// well-formed UTF-8.
[[nodiscard]] std::string quote_escaped(std::string_view text);

}  // namespace qel
