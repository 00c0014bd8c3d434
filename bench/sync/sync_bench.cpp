// The working-copy lock against the operations it guards: BM_WorkingCopyLock reads the layout
// and takes and releases the lock (what every push and pull adds); BM_Push and BM_Pull run the
// operations with nothing to do against a bare remote on the local disk. git reads no
// configuration but the repositories' own, and the record goes to a temporary home.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sync/gate/lock.h"
#include "common/sync/working_copy/layout.h"
#include "qel/git/run_git.h"
#include "qel/sync/push_pull.h"

namespace {

namespace fs = std::filesystem;

void git(const std::vector<std::string>& args) {
  if (!qel::run_git(args, std::nullopt, std::chrono::seconds{60})) {
    std::abort();
  }
}

// A bare remote with one commit and a clone of it, made once for the whole run.
struct Repos {
  fs::path root;
  fs::path clone;
  Repos() {
    root = fs::temp_directory_path() / ("qel-bench-sync-" + std::to_string(::getpid()));
    fs::create_directories(root / "home");
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("QEL_HOME", (root / "home").c_str(), 1);
    const std::string remote = (root / "remote.git").string();
    clone = root / "clone";
    git({"init", "-q", "--bare", "--initial-branch=main", remote});
    git({"clone", "-q", remote, clone.string()});
    const std::string dir = clone.string();
    git({"-C", dir, "config", "user.name", "bench"});
    git({"-C", dir, "config", "user.email", "bench@example.invalid"});
    git({"-C", dir, "commit", "-q", "--allow-empty", "-m", "base"});
    git({"-C", dir, "push", "-q", "origin", "main"});
  }
  ~Repos() {
    std::error_code error;
    fs::remove_all(root, error);
  }
};

const Repos& repos() {
  static const Repos made;
  return made;
}

void BM_WorkingCopyLock(benchmark::State& state) {
  const fs::path& clone = repos().clone;
  for (auto _ : state) {
    const auto layout = qel::read_layout(clone);
    auto lock = qel::lock_working_copy(*layout);
    benchmark::DoNotOptimize(lock);
  }
}
BENCHMARK(BM_WorkingCopyLock)->Unit(benchmark::kMicrosecond);

void BM_Push(benchmark::State& state) {
  const fs::path& clone = repos().clone;
  for (auto _ : state) {
    if (!qel::push_branch("main", clone)) {
      state.SkipWithError("push failed");
    }
  }
}
BENCHMARK(BM_Push)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pull(benchmark::State& state) {
  const fs::path& clone = repos().clone;
  for (auto _ : state) {
    if (!qel::pull_branch("main", clone)) {
      state.SkipWithError("pull failed");
    }
  }
}
BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
