/*
 * Answers whether git can be used by running it once and folding a failed start and a non-zero
 * exit into the same false.
 */
#include "common/sync_fixtures/git_probe.h"

#include "common/base/process/process.h"

namespace qel::test {

bool git_available() {
  const auto completed = process::run({.program = "git",
                                       .args = {"--version"},
                                       .stdin_mode = process::StdinMode::kInherit,
                                       .output_mode = process::OutputMode::kNull});
  return completed.has_value() && completed->status == 0;
}

}  // namespace qel::test
