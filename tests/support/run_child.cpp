/*
 * Runs a program to its end and returns its status with both outputs as text. A requested working
 * directory is held by a scope object that lives until the function is left, so it is put back
 * after the child has ended, and also when a failed start ends the test.
 */
#include "support/run_child.h"

#include <gtest/gtest.h>

#include <system_error>

#include "common/base/process/process.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// This process's working directory is `directory` for one scope.
class ScopedWorkingDirectory {
 public:
  // The old directory is saved first; if the change then throws, the destructor does not run and
  // there is nothing to put back.
  explicit ScopedWorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory() {
    std::error_code error;
    // The overload with an error code does not throw, as a destructor must not; a failure is
    // recorded as non-fatal.
    fs::current_path(previous_, error);
    EXPECT_FALSE(error) << "cannot go back to " << previous_.string() << ": " << error.message();
  }

 private:
  fs::path previous_;
};

}  // namespace

std::string fold_line_ends(const std::string& bytes) {
#ifdef _WIN32
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // "a\r\nb" becomes "a\nb", while a carriage return without a line feed after it is kept; the
    // size check covers one at the very end.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      text.push_back('\n');
      ++i;
      continue;
    }
    EXPECT_NE(bytes[i], '\n') << "a line feed without a carriage return in: " << bytes;
    text.push_back(bytes[i]);
  }
  return text;
#else
  return bytes;
#endif
}

ChildRun run_child(const fs::path& program, const std::vector<std::string>& args,
                   const std::optional<fs::path>& cwd, std::source_location where) {
  std::optional<ScopedWorkingDirectory> in_cwd;
  if (cwd) {
    in_cwd.emplace(*cwd);
  }
  auto completed = process::run({.program = program.string(), .args = args});
  if (!completed) {
    fail_test("cannot run " + program.string() + ": " + error_text(completed.error()), where);
  }
  return {completed->status, fold_line_ends(completed->output.stdout_bytes),
          fold_line_ends(completed->output.stderr_bytes)};
}

}  // namespace qel::test
