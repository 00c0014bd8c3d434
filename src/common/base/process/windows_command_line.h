// The command line of a Windows process: the one string that CreateProcessW takes in place of an
// argument vector, built so that the C runtime's parser (and CommandLineToArgvW) gives every
// argument back unchanged. Pure and written over std::wstring (UTF-16 code units on Windows), so
// that tables test it on every platform without starting a process.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qel::process {

// Appends `arg` to `line` so that the parser reads it back as exactly one argument: as it is when
// it is not empty and holds no space, tab, line feed, vertical tab or quote; otherwise between
// quotes, where backslashes are literal except before a quote: 2n backslashes and a quote read as
// n backslashes and the end of the quoted part, 2n+1 as n backslashes and a literal quote. So a
// quote inside gets 2n+1 backslashes, and backslashes before the closing quote are doubled.
void append_quoted_argument(std::wstring& line, std::wstring_view arg);

// The command line that starts `application` with `args`: the application's path in quotes (the
// parser reads the program's name by other rules, without escapes, and a path holds no quote),
// then each argument after a space, as append_quoted_argument writes it.
[[nodiscard]] std::wstring windows_command_line(std::wstring_view application,
                                                std::span<const std::wstring> args);

}  // namespace qel::process
