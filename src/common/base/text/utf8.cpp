/*
 * Reads UTF-8 one character at a time on top of a single check, well_formed_length(), which says
 * how many bytes form a character or how many to give up on. The loops that replace, validate,
 * trim and quote all step by that count, so they agree on where characters begin. decode_at()
 * turns a sequence into its code point without checking it, so the check has to pass first.
 * append_utf8() goes the other way and does not check its argument either. No state is kept
 * between calls.
 */
#include "common/base/text/utf8.h"

#include <cstddef>
#include <cstdint>

namespace qel {
namespace {

// The same character as kReplacementCodePoint, already encoded; the two have to stay in step, or
// decode_utf8_at() and decode_utf8_lossy() would disagree.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char32_t kReplacementCodePoint = 0xFFFD;

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed. On an ill-formed
// sequence `*maximal_subpart` is set to the number of bytes that make up its maximal subpart
// (at least 1), which the caller replaces by one U+FFFD.
std::size_t well_formed_length(std::string_view s, std::size_t i, std::size_t* maximal_subpart) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  *maximal_subpart = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // Bounds of the second byte, narrowed below for the lead bytes where the plain range would admit
  // a value that is too small, too large or a surrogate.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) {
      // A lower second byte would spell a value that fits in two bytes: E0 9F BF would be U+07FF.
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;  // no surrogates
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) {
      // A lower second byte would spell a value that fits in three bytes: F0 8F BF BF would be
      // U+FFFF.
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    return 0;  // C0, C1, F5..FF and lone continuation bytes
  }
  // The second byte has the restricted range; later ones the plain continuation range.
  for (std::size_t k = 1; k <= need; ++k) {
    // The input ends inside the sequence. The k bytes before the end are one subpart, so the
    // caller's step lands exactly on the end: a final E2 82 gives 2.
    if (i + k >= s.size()) {
      *maximal_subpart = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The byte that does not fit is left out of the subpart, so the caller reads it again as a
    // possible start: E2 41 gives 1, and the letter A survives.
    if (!ok) {
      *maximal_subpart = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the code point of a well-formed sequence of `len` bytes at `p`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  // Each case drops the length bits of the lead byte and joins six bits from each later byte: E2
  // 82 AC gives 0x2000 + 0x80 + 0x2C, which is U+20AC.
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1FU) << 6U) | (byte(1) & 0x3FU);
    case 3:
      return ((byte(0) & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
    default:
      return ((byte(0) & 0x07U) << 18U) | ((byte(1) & 0x3FU) << 12U) | ((byte(2) & 0x3FU) << 6U) |
             (byte(3) & 0x3FU);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view bytes, std::size_t i) noexcept {
  std::size_t subpart = 0;
  const std::size_t len = well_formed_length(bytes, i, &subpart);
  if (len == 0) {
    return {.code_point = kReplacementCodePoint, .length = subpart, .well_formed = false};
  }
  return {.code_point = decode_at(bytes, i, len), .length = len, .well_formed = true};
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&out](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  const auto c = static_cast<std::uint32_t>(code_point);
  // The first range that fits gives the shortest form, the only one well_formed_length() accepts.
  // A surrogate would come out as three bytes that it refuses.
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: an ill-formed byte replaced on its own grows from one byte to three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t subpart = 0;
    const std::size_t len = well_formed_length(bytes, i, &subpart);
    if (len == 0) {
      out += kReplacement;
      // The subpart is at least 1, so the loop moves on even through garbage.
      i += subpart;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t subpart = 0;
    const std::size_t len = well_formed_length(bytes, i, &subpart);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t subpart = 0;
    const std::size_t len = well_formed_length(text, begin, &subpart);
    // The length is tested first because decode_at() needs a well-formed sequence; ill-formed
    // bytes count as text and end the trimming.
    if (len == 0 || !is_white_space(decode_at(text, begin, len))) {
      break;
    }
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    // Continuation bytes have the form 10xxxxxx. Stopping at `begin` keeps the search out of the
    // white space already cut off in front.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) {
      --start;
    }
    std::size_t subpart = 0;
    const std::size_t len = well_formed_length(text, start, &subpart);
    // The character must fill the bytes up to `end` exactly. In "a", space, 0x80 the search stops
    // at the space, whose length 1 is not 2, so nothing is cut. A length of 0 never matches
    // either, which keeps decode_at() from ill-formed bytes.
    if (len != end - start || !is_white_space(decode_at(text, start, len))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quote_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t subpart = 0;
    std::size_t len = well_formed_length(text, i, &subpart);
    if (len == 0) {
      len = subpart;  // not expected for valid input; copy the bytes through
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    const char32_t c = decode_at(text, i, len);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += "\\u{";
          if (c >= 0x10) {
            out += kHex[(c >> 4U) & 0xFU];
          }
          out += kHex[c & 0xFU];
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace qel
