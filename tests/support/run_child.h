// Running a program of the project (the tool, the round-trip program) as a child, as a shell
// would, and reading what it wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace qel::test {

// How a child ended: its exit status and both outputs, each CR LF folded to LF on Windows.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (standard input from the null device, both outputs captured, no
// time limit) and waits for it. With `cwd` the child starts in that directory: the process seam
// starts a child in its parent's, so this process's working directory is `cwd` while the child
// starts and is put back when it has ended; tests that give one must not run in parallel threads.
// On Windows a program writes text in the C runtime's text mode, every line feed as CR LF: each
// pair reads as LF, and a line feed that came alone is a non-fatal failure. Ends the test
// (fail_test, so inside run_test_body) with "cannot run <program>: " and the error when the
// child cannot be started or waited for.
[[nodiscard]] ChildRun run_child(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                 std::source_location where = std::source_location::current());

// The text of a child's output as run_child gives it: on Windows each CR LF as LF (a lone line
// feed is a non-fatal failure); elsewhere unchanged.
[[nodiscard]] std::string fold_line_ends(const std::string& bytes);

}  // namespace qel::test
