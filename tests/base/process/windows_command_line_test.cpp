#include "common/base/process/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_cases.h"

namespace qel::process {
namespace {

using test::PrintTo;

// The Microsoft C runtime's reading of a command line (since 2008; CommandLineToArgvW agrees on
// what windows_command_line writes): the program's name up to the closing quote, or the first
// blank when it is not quoted; then arguments separated by blanks outside quotes, where 2n
// backslashes before a quote stand for n and the quote opens or closes a quoted part, 2n+1 for n
// and a literal quote, and a quote doubled inside a quoted part for a literal quote.
std::vector<std::wstring> parse_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  std::wstring program;
  if (!line.empty() && line[0] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    program = line.substr(1, close - 1);
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') {
      program += line[i++];
    }
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) {
      ++i;
    }
    if (i == line.size()) {
      return args;
    }
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg += L'"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, L'\\');
        if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
          arg += line[i++];
        }
      }
    }
    args.push_back(arg);
  }
}

struct LineCase {
  std::string name;
  std::vector<std::wstring> args;
  std::wstring expected;  // the line after the program's quoted name and a space; empty: any
};

class WindowsCommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(WindowsCommandLineTest, ReadsBackAsTheSameArguments) {
  const LineCase& c = GetParam();
  const std::wstring application = L"C:\\Program Files\\Git\\cmd\\git.exe";
  const std::wstring line = windows_command_line(application, c.args);
  std::vector<std::wstring> expected = {application};
  expected.insert(expected.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(parse_command_line(line), expected);
  if (!c.expected.empty()) {
    EXPECT_EQ(line, L"\"" + application + L"\" " + c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsCommandLineTest,
    ::testing::Values(
        LineCase{"PlainWordsAsTheyAre",
                 {L"-C", L"--format=%H", L"C:\\dir\\file"},
                 L"-C --format=%H C:\\dir\\file"},
        LineCase{"EmptyIsTwoQuotes", {L"a", L"", L"", L"b"}, L"a \"\" \"\" b"},
        LineCase{"BlanksAreQuoted",
                 {L"two words", L" ", L"tab\there"},
                 L"\"two words\" \" \" \"tab\there\""},
        LineCase{"LineBreaksAndVerticalTabsAreQuoted",
                 {L"line\nbreak", L"v\vtab", L"cr\r"},
                 L"\"line\nbreak\" \"v\vtab\" cr\r"},
        LineCase{"QuoteGetsABackslash", {L"say \"hi\"", L"\""}, L"\"say \\\"hi\\\"\" \"\\\"\""},
        LineCase{"BackslashesBeforeAQuoteDoubledPlusOne",
                 {L"a\\\"b", L"a\\\\\"b"},
                 L"\"a\\\\\\\"b\" \"a\\\\\\\\\\\"b\""},
        LineCase{"TrailingBackslashesInQuotesDoubled",
                 {L"my dir\\", L"my dir\\\\"},
                 L"\"my dir\\\\\" \"my dir\\\\\\\\\""},
        LineCase{"TrailingBackslashesWithoutQuotesKept",
                 {L"dir\\", L"\\\\server\\share\\"},
                 L"dir\\ \\\\server\\share\\"},
        LineCase{"OnlyBackslashes", {L"\\", L"\\\\", L"\\ \\"}, L""},
        LineCase{
            "NonAscii",
            {L"gr\u00FC\u00DFe", L"\u65E5\u672C\u8A9E \u30C6\u30AD\u30B9\u30C8", L"\u00AB\"\u00BB"},
            L""},
        LineCase{"GitLike",
                 {L"-C", L"C:\\Program Files\\repo\\", L"log", L"--format=%H %s"},
                 L"-C \"C:\\Program Files\\repo\\\\\" log \"--format=%H %s\""}),
    test::CaseName{});

// Every mix of the characters that matter, up to four of them: each reads back unchanged.
TEST(WindowsCommandLineTest, EveryShortMixReadsBack) {
  const std::wstring alphabet = L"a \\\"\t";
  std::vector<std::wstring> args = {L""};
  for (std::size_t length = 1; length <= 4; ++length) {
    const std::size_t before = args.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (args[i].size() + 1 != length) {
        continue;
      }
      for (const wchar_t c : alphabet) {
        args.push_back(args[i] + c);
      }
    }
  }
  const std::wstring application = L"C:\\git.exe";
  for (const std::wstring& arg : args) {
    const std::vector<std::wstring> one = {arg, L"next"};
    const std::vector<std::wstring> expected = {application, arg, L"next"};
    EXPECT_EQ(parse_command_line(windows_command_line(application, one)), expected);
  }
}

}  // namespace
}  // namespace qel::process
