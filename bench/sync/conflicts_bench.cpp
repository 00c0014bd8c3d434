// What a pull's report costs it, against a remote on the local disk. Each cycle makes one remote
// commit and, for BM_ReportCost/both_sides, one local commit that changes the same line (the
// rebase settles it), then pulls and publishes the result; only the pull is timed. Cycles
// alternate between the two ways of pulling so that the machine's drift falls on both alike,
// and the counters are medians:
//   pull_ms         pull_branch without a report;
//   report_ms       pull_branch with a report, as the tool asks for one: the merge-tree
//                   prediction of the hunks -X theirs settles (when both sides have commits)
//                   and the count of the commits that came in;
//   predict_ms      hunks_theirs_will_settle alone, given the three commits the pull knows:
//                   what the report of settlements costs;
//   count_ms        the commits-in count alone (one rev-list run);
//   report_ratio    report_ms / pull_ms;
//   predict_ratio   (pull_ms + predict_ms) / pull_ms: the settlements' share of it.
// The ids the pull compares are read from the ref files, so they cost no git run.
// git reads no configuration but the repositories' own, and the record goes to a temporary home.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sync/conflicts.h"
#include "common/sync/sync_steps.h"
#include "qel/git/run_git.h"
#include "qel/sync/push_pull.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string git(const std::vector<std::string>& args) {
  const qel::GitResult result = qel::run_git(args, std::nullopt, std::chrono::seconds{60});
  if (!result) {
    std::abort();
  }
  return *result;
}

// A bare remote, the clone "seed" that plays the other machine, and the clone "work" that pulls.
class Repos {
 public:
  explicit Repos(const std::string& name) {
    root_ = fs::temp_directory_path() /
            ("qel-bench-conflicts-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(root_ / "home");
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("QEL_HOME", (root_ / "home").c_str(), 1);
    const std::string remote = (root_ / "remote.git").string();
    git({"init", "-q", "--bare", "--initial-branch=main", remote});
    for (const fs::path& dir : {seed(), work()}) {
      git({"clone", "-q", remote, dir.string()});
      git({"-C", dir.string(), "config", "user.name", "bench"});
      git({"-C", dir.string(), "config", "user.email", "bench@example.invalid"});
    }
    write(seed(), "one\ntwo\nthree\n");
    git({"-C", seed().string(), "add", "notes.txt"});
    git({"-C", seed().string(), "commit", "-q", "-m", "notes"});
    git({"-C", seed().string(), "push", "-q", "origin", "main"});
    git({"-C", work().string(), "pull", "-q", "origin", "main"});
  }
  Repos(const Repos&) = delete;
  Repos& operator=(const Repos&) = delete;
  ~Repos() {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  fs::path seed() const { return root_ / "seed"; }
  fs::path work() const { return root_ / "work"; }

  // The other machine takes what was published and changes the middle line; with
  // `both_sides`, the working copy changes it too.
  void diverge(int cycle, bool both_sides) const {
    const std::string s = seed().string();
    git({"-C", s, "fetch", "-q", "origin"});
    git({"-C", s, "reset", "-q", "--hard", "origin/main"});
    write(seed(), "one\nremote " + std::to_string(cycle) + "\nthree\n");
    git({"-C", s, "commit", "-q", "-am", "remote"});
    git({"-C", s, "push", "-q", "origin", "main"});
    if (both_sides) {
      write(work(), "one\nlocal " + std::to_string(cycle) + "\nthree\n");
      git({"-C", work().string(), "commit", "-q", "-am", "local"});
    }
  }

  std::string rev(const std::string& ref) const {
    return git({"-C", work().string(), "rev-parse", ref});
  }

  void publish() const { git({"-C", work().string(), "push", "-q", "origin", "main"}); }

 private:
  static void write(const fs::path& dir, const std::string& text) {
    FILE* file = std::fopen((dir / "notes.txt").c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      std::abort();
    }
    std::fclose(file);
  }

  fs::path root_;
};

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ReportCost(benchmark::State& state) {
  const bool both_sides = state.range(0) != 0;
  const Repos repos(both_sides ? "both" : "remote");
  std::vector<double> pull;
  std::vector<double> report;
  std::vector<double> predict;
  std::vector<double> count;
  int cycle = 0;
  for (auto _ : state) {
    double spent = 0;
    for (const bool with_report : {false, true}) {
      repos.diverge(++cycle, both_sides);
      qel::SyncReport got;
      const qel::SyncOptions options{.report = with_report ? &got : nullptr};
      auto start = Clock::now();
      if (!qel::pull_branch("main", repos.work(), options)) {
        state.SkipWithError("pull failed");
        return;
      }
      const double took = ms_since(start);
      (with_report ? report : pull).push_back(took);
      spent += took;
      if (with_report && both_sides && got.settlements.size() != 1) {
        state.SkipWithError("the settled hunk was not reported");
        return;
      }
      repos.publish();
    }
    // The prediction alone, on a fresh divergence, with the ids a pull has in hand.
    const std::string before = repos.rev("refs/remotes/origin/main");
    repos.diverge(++cycle, both_sides);
    git({"-C", repos.work().string(), "fetch", "-q", "origin"});
    const qel::PullTips tips{before, repos.rev("refs/remotes/origin/main"), repos.rev("HEAD")};
    const qel::SyncOptions plain;
    const qel::Steps steps(plain);
    auto start = Clock::now();
    const auto hunks = qel::hunks_theirs_will_settle(repos.work(), tips, steps);
    predict.push_back(ms_since(start));
    if (!hunks || hunks->size() != (both_sides ? 1U : 0U)) {
      state.SkipWithError("the prediction went wrong");
      return;
    }
    start = Clock::now();
    const qel::GitResult counted = steps.run("count",
                                             {"-C", repos.work().string(), "rev-list", "--count",
                                              tips.tracking_after, "^" + tips.tracking_before},
                                             std::chrono::seconds{60});
    count.push_back(ms_since(start));
    if (!counted || *counted != "1") {
      state.SkipWithError("the count went wrong");
      return;
    }
    if (!qel::pull_branch("main", repos.work())) {
      state.SkipWithError("pull failed");
      return;
    }
    repos.publish();
    state.SetIterationTime(spent / 1000);
  }
  const double pull_ms = median_ms(pull);
  state.counters["pull_ms"] = pull_ms;
  state.counters["report_ms"] = median_ms(report);
  state.counters["predict_ms"] = median_ms(predict);
  state.counters["count_ms"] = median_ms(count);
  state.counters["report_ratio"] = median_ms(report) / pull_ms;
  state.counters["predict_ratio"] = (pull_ms + median_ms(predict)) / pull_ms;
}
BENCHMARK(BM_ReportCost)
    ->ArgName("both_sides")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
