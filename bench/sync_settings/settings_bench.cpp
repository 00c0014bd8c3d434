// Cost of a load-change-save cycle on settings files with many other members, per byte of
// file, at 10 KiB, 1 MiB and 10 MiB; the goal is a cost per byte that stays within a factor
// 2 across the sizes. The file lives in a fresh directory under the system's temporary
// directory (TMPDIR), so the flushes to stable storage cost what that file system charges;
// BM_TextRoundTrip measures the same work without the file system.
//
// Counters: "file_bytes" is the size of the settings file; "s_per_byte" is the time of one
// iteration divided by it (wall-clock for BM_LoadAndSave, processor time for
// BM_TextRoundTrip).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "common/base/system/environment.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"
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

// One load of the record, a change and a save: what outcome recording does per sync run.
void BM_LoadAndSave(benchmark::State& state) {
  const BenchHome home;
  const std::string text = settings_text(static_cast<std::size_t>(state.range(0)));
  std::ofstream(home.file(), std::ios::binary) << text;
  for (auto _ : state) {
    qel::SyncSettings record = qel::load_sync_settings();
    ++record.consecutive_failures;
    if (!qel::save_sync_settings(record)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  set_counters(state, text.size());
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
    ->Arg(10 * kKiB)
    ->Arg(kMiB)
    ->Arg(10 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Processor time: the work is all computation, and the machine may be shared.
BENCHMARK(BM_TextRoundTrip)
    ->Arg(10 * kKiB)
    ->Arg(kMiB)
    ->Arg(10 * kMiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace
