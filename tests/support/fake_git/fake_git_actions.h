// The portable part of the fake git programs (tests/support/fake_git/fake_git.cpp on POSIX,
// tests/support/fake_git/fake_git_win.cpp on Windows): the escapes of the text they print, the
// letter pattern of their N-byte writes and the reading of a script's operands. Header-only, so
// that each fake stays one executable built from its own file, using nothing of the library.
//
// A program that includes it defines fake_git::fail (below), through which these parts report a
// bad script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qel::test::fake_git {

// Writes "<program>: MESSAGE" to stderr and ends the process with status 99. Each fake defines it
// with its own platform's calls.
[[noreturn]] void fail(const std::string& message);

// Replaces the escapes \n \r \t and \xHH (any byte, so invalid UTF-8 can be written) with what
// they stand for; a backslash before any other character, another backslash included, stands
// for that character, and a trailing one for itself. A \x not followed by two hex digits fails.
inline std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        const std::string digits(text.substr(i + 1, 2));
        char* end = nullptr;
        const long value = std::strtol(digits.c_str(), &end, 16);
        if (digits.size() != 2 || *end != '\0') {
          fail("bad \\x escape");
        }
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default:
        out += c;  // "\\" and anything else stand for themselves
    }
  }
  return out;
}

// A block of letter lines, the unit in which `out`, `err` and `both` write.
inline const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b;
    while (b.size() < 64 * 1024) {
      b += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxy"
           "\n";
    }
    b.resize(64 * 1024);
    return b;
  }();
  return block;
}

// Writes `count` bytes of the letter pattern to each of `streams` through
// `write_all(stream, bytes)`, a block to each stream in turn, so that a reader that does not
// drain all of them at once stalls the writer.
template <class Stream, class WriteAll>
void write_pattern(std::initializer_list<Stream> streams, std::size_t count, WriteAll write_all) {
  const std::string& block = pattern_block();
  while (count > 0) {
    const std::size_t n = std::min(count, block.size());
    for (const Stream stream : streams) {
      write_all(stream, std::string_view(block).substr(0, n));
    }
    count -= n;
  }
}

// The words of a script, read in order. A missing or malformed operand fails.
class ActionReader {
 public:
  explicit ActionReader(std::span<const std::string> words) : words_(words) {}

  [[nodiscard]] bool done() const { return next_ == words_.size(); }

  // The next word; fails with "missing operand" after the last.
  const std::string& next() {
    if (next_ >= words_.size()) {
      fail("missing operand");
    }
    return words_[next_++];
  }

  // The next word as a signed decimal number.
  long next_long() {
    return next_number([](const char* text, char** end) { return std::strtol(text, end, 10); });
  }

  // The next word as an unsigned number, decimal, or hex after "0x", or octal after "0".
  unsigned long next_unsigned() {
    return next_number([](const char* text, char** end) { return std::strtoul(text, end, 0); });
  }

 private:
  template <class Parse>
  std::invoke_result_t<Parse, const char*, char**> next_number(Parse parse) {
    const std::string& text = next();
    char* end = nullptr;
    const auto value = parse(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') {
      fail("not a number: " + text);
    }
    return value;
  }

  std::span<const std::string> words_;
  std::size_t next_ = 0;
};

}  // namespace qel::test::fake_git
