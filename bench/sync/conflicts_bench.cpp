// What a pull's report and a sync's settlement of conflicts cost, against a remote on the local
// disk.
//
// BM_ReportCost: what a pull's report costs it. Each cycle makes one remote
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
//
// BM_SettlementCost: what keep-both settlement (ConflictRules::kKeepBoth) costs a sync's pull
// (sync_branch, SyncMode::kPull) against local-wins settlement (kLocalWins). Each cycle makes
// one remote commit and one local commit, syncs, checks the files the sync left, and publishes
// the result (a conflict copy removed first, so that every cycle starts alike); only the sync is
// timed. The two rules take turns, and which goes first alternates. With overlap:0 the two sides
// changed different files, so there is nothing to settle (what keep-both costs then is the
// attributes file it gives git's merge); with overlap:1 both changed the middle line of a note,
// a true conflict: local-wins merges the note with the local lines, keep-both keeps them too and
// writes the other side's version into a conflict copy beside it. Counters, medians:
//   local_wins_ms        the sync with local-wins settlement;
//   keep_both_ms         the sync with keep-both settlement;
//   ratio                keep_both_ms / local_wins_ms;
//   pair_ratio           the median of each cycle's keep-both / local-wins;
//   settle_local_wins_ms, settle_keep_both_ms   the git runs of the step "settle" in each;
//   settle_share         settle_keep_both_ms / keep_both_ms.
// git reads no configuration but the repositories' own, and the record goes to a temporary home.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sync/rebase/conflicts.h"
#include "common/sync/working_copy/runner.h"
#include "qel/git/run_git.h"
#include "qel/sync/push_pull.h"
#include "qel/sync/sync.h"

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

  // The other machine takes what was published and commits `text` as `name`.
  void commit_remote(const std::string& name, const std::string& text) const {
    const std::string s = seed().string();
    git({"-C", s, "fetch", "-q", "origin"});
    git({"-C", s, "reset", "-q", "--hard", "origin/main"});
    write_file(seed() / name, text);
    git({"-C", s, "add", "--", name});
    git({"-C", s, "commit", "-q", "-m", "remote"});
    git({"-C", s, "push", "-q", "origin", "main"});
  }

  // The working copy commits `text` as `name`.
  void commit_local(const std::string& name, const std::string& text) const {
    write_file(work() / name, text);
    git({"-C", work().string(), "add", "--", name});
    git({"-C", work().string(), "commit", "-q", "-m", "local"});
  }

  // Commits the working copy's changes when it has some.
  void commit_all(const std::string& message) const {
    const std::string w = work().string();
    git({"-C", w, "add", "-A"});
    if (!git({"-C", w, "status", "--porcelain"}).empty()) {
      git({"-C", w, "commit", "-q", "-m", message});
    }
  }

  // Writes `text` to `path`, replacing what was there.
  static void write_file(const fs::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      std::abort();
    }
    std::fclose(file);
  }

  // The bytes of `path`; empty when it cannot be read.
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static void write(const fs::path& dir, const std::string& text) {
    write_file(dir / "notes.txt", text);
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
    const qel::Steps steps(plain, repos.work());
    auto start = Clock::now();
    const auto hunks = qel::hunks_theirs_will_settle(tips, steps);
    predict.push_back(ms_since(start));
    if (!hunks || hunks->size() != (both_sides ? 1U : 0U)) {
      state.SkipWithError("the prediction went wrong");
      return;
    }
    start = Clock::now();
    const qel::GitResult counted =
        steps.run("count", {"rev-list", "--count", tips.tracking_after, "^" + tips.tracking_before},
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

// The conflict copies of notes.md in the working copy `dir`.
std::vector<fs::path> note_copies(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("notes (conflict ")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

void BM_SettlementCost(benchmark::State& state) {
  const bool overlap = state.range(0) != 0;
  const Repos repos(overlap ? "settle-overlap" : "settle-apart");
  const std::string base = "one\ntwo\nthree\n";
  for (const char* name : {"notes.md", "remote.md", "local.md"}) {
    Repos::write_file(repos.work() / name, base);
  }
  repos.commit_all("files");
  repos.publish();
  std::vector<double> local_wins;
  std::vector<double> keep_both;
  std::vector<double> pairs;
  std::vector<double> settle_local_wins;
  std::vector<double> settle_keep_both;
  double settle_ms = 0;  // the git runs of step "settle" in the sync going on
  const qel::GitRunObserver observer = [&settle_ms](const qel::GitRunReport& run) {
    if (run.step == "settle") {
      settle_ms += std::chrono::duration<double, std::milli>(run.duration).count();
    }
  };
  int cycle = 0;
  bool keep_both_first = false;
  for (auto _ : state) {
    double spent = 0;
    std::array<double, 2> took_by{};  // local-wins, keep-both
    for (const bool keeping : {keep_both_first, !keep_both_first}) {
      ++cycle;
      const std::string remote_text = "one\nremote " + std::to_string(cycle) + "\nthree\n";
      const std::string local_text = "one\nlocal " + std::to_string(cycle) + "\nthree\n";
      repos.commit_remote(overlap ? "notes.md" : "remote.md", remote_text);
      repos.commit_local(overlap ? "notes.md" : "local.md", local_text);
      settle_ms = 0;
      const qel::SyncOptions options{
          .observer = observer,
          .conflicts = keeping ? qel::ConflictRules::kKeepBoth : qel::ConflictRules::kLocalWins};
      const auto start = Clock::now();
      const auto synced = qel::sync_branch(repos.work(), {.mode = qel::SyncMode::kPull}, options);
      const double took = ms_since(start);
      if (!synced) {
        state.SkipWithError("sync failed");
        return;
      }
      // What each rule must leave: both sides' lines, and a copy only for keep-both's conflict.
      const std::vector<fs::path> copies = note_copies(repos.work());
      const bool as_expected =
          overlap ? Repos::read_file(repos.work() / "notes.md") == local_text &&
                        copies.size() == (keeping ? 1U : 0U) &&
                        (!keeping || Repos::read_file(copies.front()) == remote_text)
                  : Repos::read_file(repos.work() / "remote.md") == remote_text &&
                        Repos::read_file(repos.work() / "local.md") == local_text && copies.empty();
      if (!as_expected) {
        state.SkipWithError("the sync left other files than its rule makes");
        return;
      }
      (keeping ? keep_both : local_wins).push_back(took);
      (keeping ? settle_keep_both : settle_local_wins).push_back(settle_ms);
      took_by[keeping ? 1 : 0] = took;
      spent += took;
      for (const fs::path& copy : copies) {
        std::error_code ignored;
        fs::remove(copy, ignored);
      }
      repos.commit_all("copies");
      repos.publish();
    }
    pairs.push_back(took_by[1] / took_by[0]);
    keep_both_first = !keep_both_first;
    state.SetIterationTime(spent / 1000);
  }
  const double local_wins_ms = median_ms(local_wins);
  const double keep_both_ms = median_ms(keep_both);
  state.counters["local_wins_ms"] = local_wins_ms;
  state.counters["keep_both_ms"] = keep_both_ms;
  state.counters["ratio"] = keep_both_ms / local_wins_ms;
  state.counters["pair_ratio"] = median_ms(pairs);
  state.counters["settle_local_wins_ms"] = median_ms(settle_local_wins);
  state.counters["settle_keep_both_ms"] = median_ms(settle_keep_both);
  state.counters["settle_share"] = median_ms(settle_keep_both) / keep_both_ms;
}
BENCHMARK(BM_SettlementCost)
    ->ArgName("overlap")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
