// Windows only: the UTF-8/UTF-16 conversions of wide_text_win.h, on the UTF-8 decoder and
// encoder of utf8.h.
#include "common/base/text/wide_text_win.h"

#include <cstddef>
#include <cstdint>

#include "common/base/text/utf8.h"

namespace qel::win {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends one unit, or a surrogate pair from U+10000 up. Taking off 0x10000 leaves 20 bits, ten
// for each half: U+1F600 leaves 0xF600, which gives D83D and DE00. The caller must pass at most
// U+10FFFF.
void append_utf16(std::wstring& out, char32_t code_point) {
  auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<wchar_t>(0xD800 | (c >> 10)));
  out.push_back(static_cast<wchar_t>(0xDC00 | (c & 0x3FF)));
}

// UTF-8 to UTF-16; an ill-formed sequence gives U+FFFD when `lossy`, else nothing.
std::optional<std::wstring> wide_from_utf8(std::string_view text, bool lossy) {
  std::wstring out;
  // Enough for the whole result: no sequence gives more units than it has bytes, and four bytes
  // give two.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_at(text, i);
    if (!c.well_formed && !lossy) {
      return std::nullopt;
    }
    append_utf16(out, c.code_point);
    i += c.length;
  }
  return out;
}

// UTF-16 to UTF-8; an unpaired surrogate gives U+FFFD when `lossy`, else nothing.
std::optional<std::string> utf8_from_wide(std::wstring_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // A high surrogate that is last or has no low one after it falls through as unpaired. Only
    // that unit is replaced, and the next is read on its own: D83D 0041 gives U+FFFD and A.
    if (high && i + 1 < text.size()) {
      const auto next = static_cast<std::uint32_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Undoes the split in append_utf16(): D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
        // U+1F600.
        append_utf8(out,
                    static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
        // Passes over the low half, which would otherwise be taken for an unpaired surrogate in
        // the next round.
        ++i;
        continue;
      }
    }
    if (high || low) {
      if (!lossy) {
        return std::nullopt;
      }
      append_utf8(out, kReplacementCharacter);
      continue;
    }
    append_utf8(out, static_cast<char32_t>(unit));
  }
  return out;
}

}  // namespace

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
  return wide_from_utf8(text, false);
}

std::wstring utf8_to_wide_lossy(std::string_view text) {
  // The dereference relies on the lossy mode having no path that returns nothing; the same holds
  // for wide_to_utf8_lossy().
  return *wide_from_utf8(text, true);
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  return utf8_from_wide(text, false);
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  return *utf8_from_wide(text, true);
}

}  // namespace qel::win
