// Running another program than git under run_git's rules: the seam the runner's tests and
// benchmarks use to start a fake git.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/git/run_git.h"

namespace qel {

// As run_git, starting `program` (looked up on the search path) instead of "git".
[[nodiscard]] GitResult run_program(const std::string& program, std::span<const std::string> args,
                                    std::optional<std::string_view> input,
                                    std::chrono::nanoseconds time_limit,
                                    const GitRunOptions& options = {});

}  // namespace qel
