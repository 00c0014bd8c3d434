#include "common/sync_fixtures/git_probe.h"

#include "common/base/process/process.h"

namespace qel::testing {

bool git_available() {
  auto child = process::spawn({.program = "git",
                               .args = {"--version"},
                               .stdin_mode = process::StdinMode::kInherit,
                               .output_mode = process::OutputMode::kNull});
  if (!child) {
    return false;
  }
  const auto status = child->wait();
  child->reap();
  return status.has_value() && *status == 0;
}

}  // namespace qel::testing
