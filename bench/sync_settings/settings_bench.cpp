// Cost of a load-change-save cycle on settings files with many other members, per byte of
// file, at 10 KiB, 1 MiB and 10 MiB; the goal is a cost per byte that stays within a factor
// 2 across the sizes. The file lives in a fresh directory under the system's temporary
// directory (TMPDIR), so the flushes to stable storage cost what that file system charges;
// BM_TextRoundTrip measures the same work without the file system.
//
// The settings lock: BM_LoadAndSave/<size>/1 takes it (as every save does), /0 runs the same
// save without it; BM_LockOverhead alternates the two at 10 KiB and reports the lock's share
// as "overhead_pct" (goal: at most 5% on tmpfs, TMPDIR=/dev/shm).
// BM_ProcessesUpdating/<N> starts N processes that each record 100 aborted rebases
// (record_recovered_abort) at once on one settings file: its counters give the updates per
// second and the updates lost, which must be 0.
//
// Counters: "file_bytes" is the size of the settings file; "s_per_byte" is the time of one
// iteration divided by it (wall-clock for BM_LoadAndSave, processor time for
// BM_TextRoundTrip).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/settings_file_testing.h"
#include "common/sync_settings/sync_settings_json.h"
#include "qel/sync/outcome.h"
#include "qel/sync_settings/settings_file.h"

namespace {

// A settings file of about `size` bytes: many small members of mixed kinds, then "sync".
std::string settings_text(std::size_t size) {
  qel::Json root = qel::Json::object();
  std::size_t estimate = 0;
  for (std::size_t i = 0; estimate < size; ++i) {
    qel::Json member = qel::Json::object();
    // Built with append: g++ 12 warns falsely (-Wrestrict) on "literal" + std::string.
    member["name"] =
        std::string("member number ").append(std::to_string(i)).append(" \xC3\xA9 \"q\"\n");
    member["enabled"] = i % 2 == 0;
    member["count"] = i;
    member["ratio"] = static_cast<double>(i) / 7.0;
    member["tags"] = qel::Json::array({"a", "b", nullptr});
    const std::string key = std::string("m").append(std::to_string(i));
    estimate += key.size() + qel::write_json_text(member).size() + 8;
    // The vector's emplace_back: ordered_json's operator[] searches the members first.
    root.get_ref<qel::Json::object_t&>().emplace_back(key, std::move(member));
  }
  root["sync"] = qel::sync_settings_to_json(qel::SyncSettings{});
  return qel::write_json_text(root);
}

// A fresh directory that QEL_HOME points to while the benchmark runs.
class BenchHome {
 public:
  BenchHome() {
    std::random_device random;
    path_ =
        std::filesystem::temp_directory_path() / ("qel-settings-bench-" + std::to_string(random()));
    std::filesystem::create_directory(path_);
    if (!qel::set_env("QEL_HOME", path_.string())) {
      throw std::runtime_error("cannot set QEL_HOME");
    }
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    static_cast<void>(qel::unset_env("QEL_HOME"));
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] std::filesystem::path file() const { return path_ / "settings.json"; }

 private:
  std::filesystem::path path_;
};

void set_counters(benchmark::State& state, std::size_t bytes) {
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["s_per_byte"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// One load of the record, a change and a save, with the settings lock (range 1) or without it.
void BM_LoadAndSave(benchmark::State& state) {
  const BenchHome home;
  const std::string text = settings_text(static_cast<std::size_t>(state.range(0)));
  const bool locked = state.range(1) != 0;
  std::ofstream(home.file(), std::ios::binary) << text;
  for (auto _ : state) {
    qel::SyncSettings record = qel::load_sync_settings();
    ++record.consecutive_failures;
    const auto saved = locked ? qel::save_sync_settings(record)
                              : qel::test_hooks::save_sync_settings_unlocked(record);
    if (!saved) {
      state.SkipWithError("save failed");
      break;
    }
  }
  set_counters(state, text.size());
}

// The lock's share of a load-change-save: each iteration runs one cycle with the lock and one
// without, in alternating order, so that the load of a shared machine falls on both alike; the
// medians of the two kinds of cycle are compared, so that a cycle slowed down by others counts
// for no more than any other.
void BM_LockOverhead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const BenchHome home;
  std::ofstream(home.file(), std::ios::binary) << settings_text(10 * 1024);
  std::array<std::vector<double>, 2> seconds;  // [0] without the lock, [1] with it
  bool locked_first = false;
  for (auto _ : state) {
    locked_first = !locked_first;
    for (const bool locked : {locked_first, !locked_first}) {
      const Clock::time_point started = Clock::now();
      qel::SyncSettings record = qel::load_sync_settings();
      ++record.consecutive_failures;
      const auto saved = locked ? qel::save_sync_settings(record)
                                : qel::test_hooks::save_sync_settings_unlocked(record);
      seconds[locked ? 1 : 0].push_back(
          std::chrono::duration<double>(Clock::now() - started).count());
      if (!saved) {
        state.SkipWithError("save failed");
        return;
      }
    }
  }
  const auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + std::ssize(values) / 2, values.end());
    return values[values.size() / 2];
  };
  const double unlocked = median(seconds[0]);
  const double locked = median(seconds[1]);
  state.counters["overhead_pct"] = 100.0 * (locked / unlocked - 1.0);
  state.counters["locked_us"] = 1e6 * locked;
}

// N processes at once, each recording 100 aborted rebases through the library.
void BM_ProcessesUpdating(benchmark::State& state) {
  constexpr std::uint32_t kUpdates = 100;
  const auto processes = static_cast<std::uint32_t>(state.range(0));
  const BenchHome home;
  std::ofstream(home.file(), std::ios::binary) << settings_text(10 * 1024);
  std::uint32_t lost = 0;
  for (auto _ : state) {
    const std::uint32_t before = qel::load_sync_settings().recovered_aborts;
    for (std::uint32_t p = 0; p < processes; ++p) {
      if (::fork() == 0) {
        for (std::uint32_t i = 0; i < kUpdates; ++i) {
          qel::record_recovered_abort();
        }
        ::_exit(0);
      }
    }
    while (::wait(nullptr) > 0) {
    }
    lost += before + processes * kUpdates - qel::load_sync_settings().recovered_aborts;
  }
  state.counters["updates_per_s"] = benchmark::Counter(
      static_cast<double>(processes * kUpdates), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lost"] = static_cast<double>(lost);
}

// The same work in memory: parse, read the record, write the file text, twice (load parses
// once, save parses and writes).
void BM_TextRoundTrip(benchmark::State& state) {
  const std::string text = settings_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto loaded = qel::parse_json_text(text);
    auto record = qel::sync_settings_from_json(loaded->at("sync"));
    ++record->consecutive_failures;
    auto base = qel::parse_json_text(text);
    base->at("sync") = qel::sync_settings_to_json(*record);
    std::string written = qel::write_json_text(*base);
    benchmark::DoNotOptimize(written);
  }
  set_counters(state, text.size());
}

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

BENCHMARK(BM_LoadAndSave)
    ->Args({10 * kKiB, 0})
    ->Args({10 * kKiB, 1})
    ->Args({kMiB, 1})
    ->Args({10 * kMiB, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LockOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessesUpdating)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Processor time: the work is all computation, and the machine may be shared.
BENCHMARK(BM_TextRoundTrip)
    ->Arg(10 * kKiB)
    ->Arg(kMiB)
    ->Arg(10 * kMiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace
