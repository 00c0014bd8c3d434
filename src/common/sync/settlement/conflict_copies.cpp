/*
 * Builds the names of conflict copies and recognises them again by shape alone, without touching
 * the file system. other_side_of picks a label from a commit, conflict_copy_side makes it fit for
 * a file name, and conflict_copy_name puts it with a UTC time into one of two forms, depending on
 * whether the file is a note. is_conflict_copy checks for the same two forms from the end of the
 * name backwards. The marks and the tail patterns must therefore change together with the code
 * that writes them, or existing copies would no longer be recognised.
 */
#include "common/sync/settlement/conflict_copies.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"

namespace qel {
namespace {

constexpr std::array<std::string_view, 9> kNoteExtensions{
    ".md", ".markdown", ".txt", ".org", ".rst", ".adoc", ".tex", ".text", ".wiki"};
constexpr std::size_t kMaxSideBytes = 40;
constexpr std::string_view kNoteMark = " (conflict ";
constexpr std::string_view kOtherMark = ".conflict-";

char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Where the extension of the last part `name` starts, as std::filesystem splits a name: at its
// last dot, unless that dot is its first character; npos when it has none.
std::size_t extension_start(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

bool is_note_extension(std::string_view extension) noexcept {
  return std::ranges::any_of(kNoteExtensions, [extension](std::string_view known) {
    return equal_ignoring_ascii_case(extension, known);
  });
}

// Bytes from 0x80 up are not matched, so the characters of UTF-8 text beyond ASCII pass through
// whole.
bool is_unsafe(unsigned char c) noexcept {
  constexpr std::string_view kUnsafe = "/\\:*?\"<>|";
  return c < 0x20 || c == 0x7f || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `text` has the pattern `shape`, where '9' stands for an ASCII digit and every other
// character for itself.
bool matches(std::string_view text, std::string_view shape) noexcept {
  return text.size() == shape.size() &&
         std::equal(text.begin(), text.end(), shape.begin(),
                    [](char c, char s) { return s == '9' ? c >= '0' && c <= '9' : c == s; });
}

// `rest` is "<before><mark><side>" with <before> and <side> not empty.
bool has_mark_with_both_sides(std::string_view rest, std::string_view mark) noexcept {
  const std::size_t at = rest.find(mark, 1);
  return at != std::string_view::npos && at + mark.size() < rest.size();
}

std::string two(unsigned value) {
  return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
         static_cast<char>('0' + value % 10);
}

// The UTC date and time of `unix_seconds`: {"YYYY", "MM", "DD", "HHMMSS"}.
std::array<std::string, 4> utc_parts(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  // Rounding down puts times before 1970 on the right day: -1 gives 1969-12-31 and 235959.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  std::string year = std::to_string(static_cast<int>(date.year()));
  if (year.size() < 4) {
    year.insert(0, 4 - year.size(), '0');
  }
  return {std::move(year), two(static_cast<unsigned>(date.month())),
          two(static_cast<unsigned>(date.day())),
          two(static_cast<unsigned>(time.hours().count())) +
              two(static_cast<unsigned>(time.minutes().count())) +
              two(static_cast<unsigned>(time.seconds().count()))};
}

std::string_view first_line(std::string_view text) noexcept {
  return text.substr(0, text.find('\n'));
}

}  // namespace

bool is_note_name(std::string_view name) noexcept {
  const std::size_t start = extension_start(name);
  return start != std::string_view::npos && is_note_extension(name.substr(start));
}

std::string conflict_copy_side(std::string_view other_side) {
  // Decoding comes before the cut because a replaced byte grows to the three bytes of U+FFFD,
  // which could push the text over the limit again.
  std::string side = decode_utf8_lossy(other_side);
  bool leading = true;
  for (char& c : side) {
    // `leading` stays true only through the opening run of dots, so "..a.b" becomes "--a.b" and
    // later dots are kept.
    leading = leading && c == '.';
    if (leading || is_unsafe(static_cast<unsigned char>(c))) {
      c = '-';
    }
  }
  if (side.size() > kMaxSideBytes) {
    std::size_t end = kMaxSideBytes;
    // side[end] is the first byte to be dropped. If it continues a character, that character began
    // earlier and goes as a whole: with a two-byte character at 39 and 40, `end` moves from 40 to
    // 39.
    while (end > 0 && (static_cast<unsigned char>(side[end]) & 0xC0U) == 0x80U) {
      --end;  // back to the first byte of the character that would be cut
    }
    side.resize(end);
  }
  return side.empty() ? std::string("unknown") : side;
}

std::string conflict_copy_name(std::string_view path, std::string_view other_side,
                               std::int64_t unix_seconds) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  const std::string side = conflict_copy_side(other_side);
  const auto [year, month, day, time] = utc_parts(unix_seconds);
  std::string copy(path.substr(0, name_start));
  if (is_note_name(name)) {
    const std::size_t dot = extension_start(name);
    // The mark goes before the extension, so the copy is still a note and opens like one.
    copy += std::string(name.substr(0, dot)) + std::string(kNoteMark) + side + " " + year + "-" +
            month + "-" + day + " " + time + ")" + std::string(name.substr(dot));
  } else {
    // The mark goes after the whole name, so the copy no longer ends in the original's extension.
    copy +=
        std::string(name) + std::string(kOtherMark) + side + "-" + year + month + day + "-" + time;
  }
  return copy;
}

bool is_conflict_copy(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  // "<stem> (conflict <side> YYYY-MM-DD HHMMSS)<ext>"
  constexpr std::string_view kNoteTail = " 9999-99-99 999999)";
  if (const std::size_t dot = extension_start(name);
      dot != std::string_view::npos && is_note_extension(name.substr(dot)) &&
      dot >= kNoteTail.size() &&
      matches(name.substr(dot - kNoteTail.size(), kNoteTail.size()), kNoteTail) &&
      has_mark_with_both_sides(name.substr(0, dot - kNoteTail.size()), kNoteMark)) {
    return true;
  }

  // "<name>.conflict-<side>-YYYYMMDD-HHMMSS"
  constexpr std::string_view kOtherTail = "-99999999-999999";
  // For "settings.json.conflict-laptop-20270104-101530" the last 16 characters match the tail, and
  // the rest has its mark at 13 with "laptop" after it.
  return name.size() >= kOtherTail.size() &&
         matches(name.substr(name.size() - kOtherTail.size()), kOtherTail) &&
         has_mark_with_both_sides(name.substr(0, name.size() - kOtherTail.size()), kOtherMark);
}

std::string other_side_of(std::string_view commit_subject, std::string_view author_name) {
  const std::string subject = decode_utf8_lossy(first_line(commit_subject));
  constexpr std::string_view kSyncMark = ": sync ";
  // "laptop: sync notes" gives "laptop". A subject with nothing but white space before the mark
  // falls through to the author's name.
  if (const std::size_t at = subject.find(kSyncMark); at != std::string::npos) {
    const std::string_view host = trim_unicode_white_space(std::string_view(subject).substr(0, at));
    if (!host.empty()) {
      return std::string(host);
    }
  }
  const std::string author = decode_utf8_lossy(author_name);
  // This may be empty; conflict_copy_side then puts "unknown" in its place.
  return std::string(trim_unicode_white_space(author));
}

}  // namespace qel
