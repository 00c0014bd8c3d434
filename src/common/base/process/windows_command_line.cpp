// The Windows command line (windows_command_line.h); platform-neutral, compiled everywhere.
#include "common/base/process/windows_command_line.h"

#include <cstddef>

namespace qel::process {

void append_quoted_argument(std::wstring& line, std::wstring_view arg) {
  // An empty argument must be quoted or it would vanish from the line. Backslashes alone do not
  // force quotes.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Length of the current run of backslashes, held back until the next character shows whether
  // they need doubling.
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // With one backslash before a quote, 2 * 1 + 1 = 3 are written; before any other character,
    // just the one.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  // Doubled, so that the closing quote stays a quote.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring windows_command_line(std::wstring_view application,
                                  std::span<const std::wstring> args) {
  std::wstring line = L"\"";
  line += application;
  line += L'"';
  for (const std::wstring& arg : args) {
    line += L' ';
    append_quoted_argument(line, arg);
  }
  return line;
}

}  // namespace qel::process
