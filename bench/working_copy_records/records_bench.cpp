// Cost of the working copies' own records. Each benchmark runs in a fresh home directory under
// the system's temporary directory (TMPDIR), so the flushes to stable storage cost what that
// file system charges (run with TMPDIR=/dev/shm to see the records' own cost, and with a disk
// to see the disk's).
//
// BM_RecordOutcome/0 records a failure in the settings file's record, /1 in the working copy's
// own record with 99 other working copies' records beside it: what a sync pays for each outcome
// it records (one for a pull, one for a push), and the difference is what the per-copy record
// adds (goal: under 1 ms).
// BM_RecordOverhead alternates the two in one loop, so that the load of a shared machine falls
// on both alike, and reports the difference of their medians as "added_us".
// BM_LoadRecord: one working copy's record, as --if-due and status -C read it.
// BM_StatusList/<N>: the list of N working copies' records, its JSON and, with the tool's code,
// its text: what `qel-sync status` does beyond starting (goal: under 100 ms for 100).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/records/recording.h"
#include "qel/sync/working_copy_list.h"
#include "qel/sync/working_copy_records.h"

#ifdef QEL_BENCH_STATUS_TEXTS
#include "status_list.h"
#endif

namespace {

namespace fs = std::filesystem;

// A fresh directory that QEL_HOME points to while the benchmark runs, with working copies in
// it (directories with a ".git" directory; the records never start git).
class BenchHome {
 public:
  BenchHome() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("qel-records-bench-" + std::to_string(random()));
    fs::create_directories(path_ / "home");
    if (!qel::set_env("QEL_HOME", (path_ / "home").string())) {
      throw std::runtime_error("cannot set QEL_HOME");
    }
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    static_cast<void>(qel::unset_env("QEL_HOME"));
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  // The working copy number `i`; the first call makes it.
  [[nodiscard]] fs::path working_copy(std::int64_t i) const {
    const fs::path top = path_ / ("working-copy-" + std::to_string(i));
    fs::create_directories(top / ".git");
    return top;
  }

  // Records of the working copies 0 to n - 1, each after one success and one failure.
  void record_working_copies(std::int64_t n) const {
    for (std::int64_t i = 0; i < n; ++i) {
      const fs::path top = working_copy(i);
      const qel::RecordTarget target{qel::SyncRecord::kWorkingCopy, top, top / ".git", "main"};
      qel::record_outcome_to(target, qel::GitResult{""});
      qel::record_outcome_to(target, failure());
    }
  }

  static qel::GitResult failure() {
    return std::unexpected(qel::GitError{qel::GitError::Nonzero{"fatal: the remote hung up"}});
  }

 private:
  fs::path path_;
};

void BM_RecordOutcome(benchmark::State& state) {
  const BenchHome home;
  home.record_working_copies(100);
  const fs::path top = home.working_copy(0);
  const qel::RecordTarget target{
      state.range(0) == 0 ? qel::SyncRecord::kSettings : qel::SyncRecord::kWorkingCopy, top,
      top / ".git", "main"};
  const qel::GitResult failed = BenchHome::failure();
  for (auto _ : state) {
    qel::record_outcome_to(target, failed);
  }
}

void BM_RecordOverhead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const BenchHome home;
  home.record_working_copies(100);
  const fs::path top = home.working_copy(0);
  const qel::GitResult failed = BenchHome::failure();
  std::array<std::vector<double>, 2> micros;  // [0] the settings record, [1] the working copy's
  bool own_first = false;
  for (auto _ : state) {
    own_first = !own_first;
    for (const bool own : {own_first, !own_first}) {
      const qel::RecordTarget target{
          own ? qel::SyncRecord::kWorkingCopy : qel::SyncRecord::kSettings, top, top / ".git",
          "main"};
      const Clock::time_point started = Clock::now();
      qel::record_outcome_to(target, failed);
      micros[own ? 1 : 0].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
  }
  const auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + std::ssize(values) / 2, values.end());
    return values[values.size() / 2];
  };
  const double settings = median(micros[0]);
  const double own = median(micros[1]);
  state.counters["settings_us"] = settings;
  state.counters["own_us"] = own;
  state.counters["added_us"] = own - settings;
}

void BM_LoadRecord(benchmark::State& state) {
  const BenchHome home;
  home.record_working_copies(100);
  const fs::path top = home.working_copy(42);
  for (auto _ : state) {
    auto loaded = qel::load_working_copy_record(top);
    if (!loaded || !loaded->record) {
      state.SkipWithError("no record");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_StatusList(benchmark::State& state) {
  const BenchHome home;
  home.record_working_copies(state.range(0));
  for (auto _ : state) {
    const auto listed = qel::list_working_copy_records();
    if (!listed || std::ssize(*listed) != state.range(0)) {
      state.SkipWithError("not every record listed");
      break;
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string json = qel::working_copy_list_json(*listed, {}, now, std::chrono::hours{2});
    benchmark::DoNotOptimize(json);
#ifdef QEL_BENCH_STATUS_TEXTS
    std::string text = qel::cli::status_list_text(*listed, {}, now, "records");
    benchmark::DoNotOptimize(text);
#endif
  }
}

BENCHMARK(BM_RecordOutcome)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecordOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoadRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusList)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
