// What qel-sync says about itself, made from the tables of cli.h: the usage lines, --help, the
// README's exit-status table and the version.
#pragma once

#include <string>
#include <string_view>

namespace qel::cli {

// The "Usage:" lines, one per command and one for the options of their own, from the tables.
[[nodiscard]] std::string usage_text();

// The text of --help, ending with a line break, made from the tables: the usage lines, a short
// description, then the sections "Commands:", "Options:", "Environment:" and "Exit statuses:".
// In each section an item is one line: two spaces, the item ("sync [<branch>]", "-C <dir>",
// "-h, --help", "8"), at least two spaces, its description. Sections are separated by an empty
// line; no other line starts with exactly two spaces.
[[nodiscard]] std::string help_text();

// The README's exit-status table, in Markdown, ending with a line break:
//   | Status | Meaning |
//   |---|---|
//   | 0 | success, or not due yet (--if-due) |
[[nodiscard]] std::string exit_status_markdown();

// The tool's version, from the project's version.
[[nodiscard]] std::string_view version() noexcept;

}  // namespace qel::cli
