// Runs under run_git's rules that the library keeps to itself: git's output as raw bytes with
// its exit status, for the steps that read binary output or an exit status that is no failure,
// or need variables added to git's environment; and the same with another program than git, the
// seam the runner's tests and benchmarks use to start a fake git.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/git/run_classification.h"
#include "qel/git/run_git.h"

namespace qel {

// As run_git, starting `program` (looked up on the search path) instead of "git".
[[nodiscard]] GitResult run_program(const std::string& program, std::span<const std::string> args,
                                    std::optional<std::string_view> input,
                                    std::chrono::nanoseconds time_limit,
                                    const GitRunOptions& options = {});

// As run_git, with `environment` ("NAME=value") added to git's, returning git's output as raw
// bytes (not decoded, not trimmed) with its exit status, whatever it is: the errors are
// SpawnFailed, Timeout, Cancelled and Io only (never Nonzero). The observer is told as for
// run_git. An entry of `environment` that has no '=' or nothing before it, or holds a NUL, is Io
// with std::errc::invalid_argument, starting nothing, as an argument holding a NUL is. Each entry
// replaces a variable of its name that git would inherit (see process::SpawnOptions).
[[nodiscard]] std::expected<detail::FinishedRun, GitError> run_git_bytes(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds time_limit, const GitRunOptions& options = {},
    std::span<const std::string> environment = {});

// As run_git_bytes, starting `program` (looked up on the search path) instead of "git".
[[nodiscard]] std::expected<detail::FinishedRun, GitError> run_program_bytes(
    const std::string& program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds time_limit,
    const GitRunOptions& options = {}, std::span<const std::string> environment = {});

}  // namespace qel
