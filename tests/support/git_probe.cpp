/*
 * Runs git anew on every call, keeping no result, and turns a missing or failing git into a skip
 * reported at `where`.
 */
#include "support/git_probe.h"

#include "common/base/process/process.h"
#include "support/test_failure.h"

namespace qel::test {

bool git_available() {
  const auto completed = process::run({.program = "git",
                                       .args = {"--version"},
                                       .stdin_mode = process::StdinMode::kInherit,
                                       .output_mode = process::OutputMode::kNull});
  // A failed start carries no status, so has_value() comes first.
  return completed.has_value() && completed->status == 0;
}

void skip_without_git(std::source_location where) {
  if (!git_available()) {
    skip_test(kNoGit, where);
  }
}

}  // namespace qel::test
