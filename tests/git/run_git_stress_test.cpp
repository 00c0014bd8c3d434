// Many runs at once on several threads, with mixed outcomes and limits: each is classified
// right, and afterwards nothing of any run remains.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/git/run_program.h"
#include "support/runner_test_support.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

struct StressRun {
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::chrono::milliseconds limit;
  std::function<bool(const GitResult&)> is_right;
};

std::function<bool(const GitResult&)> equals(GitResult expected) {
  return [expected = std::move(expected)](const GitResult& result) { return result == expected; };
}

// The kinds of run, picked in turn; a run's index makes its output its own.
StressRun make_run(int index) {
  const std::string tag = "run-" + std::to_string(index);
  const GitResult timeout = std::unexpected(GitError{GitError::Timeout{}});
  switch (index % 6) {
    case 0:
      return {{"--fake", "print-out", tag + "\\n"}, std::nullopt, 20s, equals(tag)};
    case 1:
      return {{"--fake", "print-err", tag + "\\n", "exit", "3"},
              std::nullopt,
              20s,
              equals(std::unexpected(GitError{GitError::Nonzero{tag + "\n"}}))};
    case 2:  // more than a pipe holds, on both streams
      return {{"--fake", "both", "200000", "print-out", "\\n" + tag},
              std::nullopt,
              20s,
              [tag](const GitResult& result) {
                return result.has_value() && result->size() == 200001 + tag.size() &&
                       result->ends_with("\n" + tag);
              }};
    case 3:
      return {{"--fake", "sleep", "30000"}, std::nullopt, 200ms, equals(timeout)};
    case 4:  // git exits 1 at once, but its child holds the pipes past the limit
      return {{"--fake", "grandchild", "30000", "-", "exit", "1"},
              std::nullopt,
              300ms,
              equals(timeout)};
    default:
      return {{"--fake", "echo-stdin"}, tag + "\n", 20s, equals(tag)};
  }
}

TEST(RunGitStressTest, ConcurrentRunsAreClassifiedRightAndLeaveNothing) {
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 24;
  const test::ResourceSnapshot before;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failure = failures[static_cast<std::size_t>(t)]] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          const int index = t * kRunsPerThread + i;
          const StressRun run = make_run(index);
          const GitResult result = run_program(QEL_FAKE_GIT, run.args, run.input, run.limit);
          if (!run.is_right(result)) {
            failure += "run " + std::to_string(index) + ": " +
                       (result ? "ok \"" + result->substr(0, 40) + "\""
                               : to_diagnostic_string(result.error())) +
                       "\n";
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  EXPECT_EQ(before.check(), "");
}

}  // namespace
}  // namespace qel
