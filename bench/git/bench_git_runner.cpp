// Costs of the git runner against plain POSIX code doing the same work:
//   - overhead of run_git("--version") against posix_spawn + pipe + waitpid of the same git;
//   - how long after the limit a timed-out run returns, with a fake git that sleeps 30 s while
//     its child holds both pipes: one that ends when asked to (SIGTERM), and one that ignores
//     the request and is killed after the grace period;
//   - how long after a stop request a cancelled run returns, with the same fakes;
//   - what an observer adds to a run of git --version, and to a run refused before it starts;
//   - throughput with 256 MiB on each stream at once against plain readers, and the peak memory
//     of such a run (measured in a forked process) against the bytes captured.
// The fake git's path comes from the build (QEL_FAKE_GIT).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/git/run_program.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = std::size_t{256} * 1024 * 1024;

// The plain way: spawn with stdin from /dev/null and pipes for stdout and stderr, drain both
// with poll, then waitpid. With `keep`, the bytes are appended to strings, else dropped. With
// `new_session`, the child starts a session of its own, as the runner's git does.
// Returns the exit status, or -1 on any failure.
int plain_run(const char* program, const std::vector<std::string>& args, bool keep,
              std::string* out = nullptr, std::string* err = nullptr, bool new_session = false) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return -1;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (new_session) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return -1;
  }
  static char buffer[64 * 1024];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (keep) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- Overhead -------------------------------------------------------------------------------

void BM_GitVersion_PlainSpawn(benchmark::State& state) {
  const std::vector<std::string> args = {"--version"};
  for (auto _ : state) {
    std::string out;
    std::string err;
    if (plain_run("git", args, true, &out, &err) != 0) {
      state.SkipWithError("git --version failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitVersion_PlainSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GitVersion_RunGit(benchmark::State& state) {
  const std::vector<std::string> args = {"--version"};
  for (auto _ : state) {
    auto result = qel::run_git(args, std::nullopt, 30s);
    if (!result) {
      state.SkipWithError(qel::to_diagnostic_string(result.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_GitVersion_RunGit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ways in turn within one loop, so that drift in the machine's load hits all alike;
// reports mean times and the runner's ratio to the plain spawn, and to a plain spawn that also
// starts a new session. (With the kernel's autogroup scheduling, a new session is a new
// scheduling group, which waits longer for a CPU on a busy machine.)
void BM_GitVersion_Interleaved(benchmark::State& state) {
  const std::vector<std::string> args = {"--version"};
  Clock::duration plain{};
  Clock::duration plain_session{};
  Clock::duration runner{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string out;
    std::string err;
    const int status = plain_run("git", args, true, &out, &err);
    const auto t1 = Clock::now();
    auto result = qel::run_git(args, std::nullopt, 30s);
    const auto t2 = Clock::now();
    const int session_status = plain_run("git", args, true, &out, &err, true);
    const auto t3 = Clock::now();
    if (status != 0 || session_status != 0 || !result) {
      state.SkipWithError("git --version failed");
      return;
    }
    plain += t1 - t0;
    runner += t2 - t1;
    plain_session += t3 - t2;
  }
  const auto mean_us = [&state](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["plain_us"] = mean_us(plain);
  state.counters["plain_setsid_us"] = mean_us(plain_session);
  state.counters["run_git_us"] = mean_us(runner);
  state.counters["ratio"] = mean_us(runner) / mean_us(plain);
  state.counters["ratio_vs_setsid"] = mean_us(runner) / mean_us(plain_session);
}
BENCHMARK(BM_GitVersion_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Time-out return --------------------------------------------------------------------------

// The argument says whether the fake (and its child) ignore SIGTERM.
void BM_TimeoutReturn(benchmark::State& state) {
  std::vector<std::string> args = {"--fake", "grandchild", "30000", "-", "sleep", "30000"};
  if (state.range(0) != 0) {
    args.insert(args.begin() + 1, "ignore-term");
  }
  constexpr auto kLimit = 1s;
  double worst_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = qel::run_program(QEL_FAKE_GIT, args, std::nullopt, kLimit);
    const auto elapsed = Clock::now() - start;
    if (result || !std::holds_alternative<qel::GitError::Timeout>(result.error().kind)) {
      state.SkipWithError("the run did not time out");
      return;
    }
    const double excess = std::chrono::duration<double, std::milli>(elapsed - kLimit).count();
    worst_ms = std::max(worst_ms, excess);
    total_ms += excess;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["excess_mean_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["excess_max_ms"] = worst_ms;
}
BENCHMARK(BM_TimeoutReturn)
    ->ArgName("ignores_sigterm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// --- Cancellation ------------------------------------------------------------------------------

// From a stop request to the return of run_git. A fake git that sleeps 30 s while its child holds
// both pipes; it writes a file once it is ready, and another thread requests the stop as soon as
// it sees that file. The argument says whether the fake (and its child) ignore SIGTERM, in which
// case they are killed after the grace period.
void BM_CancelReturn(benchmark::State& state) {
  char dir_template[] = "/tmp/qel-bench-cancel-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string ready = std::string(dir_template) + "/ready";
  std::vector<std::string> args = {"--fake", "grandchild", "30000", "-",
                                   "touch",  ready,        "sleep", "30000"};
  if (state.range(0) != 0) {
    args.insert(args.begin() + 1, "ignore-term");
  }
  double worst_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    std::remove(ready.c_str());
    std::stop_source stop;
    Clock::time_point asked;
    std::jthread stopper([&stop, &asked, &ready] {
      while (::access(ready.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      asked = Clock::now();
      stop.request_stop();
    });
    const auto result =
        qel::run_program(QEL_FAKE_GIT, args, std::nullopt, 300s, {.stop_token = stop.get_token()});
    const auto returned = Clock::now();
    stopper.join();
    if (result || !std::holds_alternative<qel::GitError::Cancelled>(result.error().kind)) {
      state.SkipWithError("the run was not cancelled");
      break;
    }
    const double latency = std::chrono::duration<double, std::milli>(returned - asked).count();
    worst_ms = std::max(worst_ms, latency);
    total_ms += latency;
    state.SetIterationTime(latency / 1000);
  }
  std::remove(ready.c_str());
  ::rmdir(dir_template);
  state.counters["latency_mean_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["latency_max_ms"] = worst_ms;
}
BENCHMARK(BM_CancelReturn)
    ->ArgName("ignores_sigterm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// --- Observer ----------------------------------------------------------------------------------

// run_git("--version") without an observer, with one that does nothing but count, and with one
// that formats a log line as a host would, in turn within one loop; reports the mean of each and
// the ratios to the run without.
void BM_ObserverCost(benchmark::State& state) {
  const std::vector<std::string> args = {"--version"};
  std::size_t calls = 0;
  std::size_t logged = 0;
  const qel::GitRunObserver count = [&calls](const qel::GitRunReport&) { ++calls; };
  const qel::GitRunObserver log = [&logged](const qel::GitRunReport& report) {
    std::string line(report.step);
    for (const std::string& arg : report.args) {
      line += ' ';
      line += arg;
    }
    line += " " + std::to_string(report.duration.count()) + " ns, status " +
            std::to_string(report.exit_status) + " " + std::string(report.stderr_tail);
    logged += line.size();
  };
  Clock::duration without{};
  Clock::duration counting{};
  Clock::duration logging{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto plain = qel::run_git(args, std::nullopt, 30s);
    const auto t1 = Clock::now();
    const auto counted = qel::run_git(args, std::nullopt, 30s, {.observer = &count});
    const auto t2 = Clock::now();
    const auto logged_run = qel::run_git(args, std::nullopt, 30s, {.observer = &log});
    const auto t3 = Clock::now();
    if (!plain || !counted || !logged_run) {
      state.SkipWithError("git --version failed");
      return;
    }
    without += t1 - t0;
    counting += t2 - t1;
    logging += t3 - t2;
  }
  const auto mean_us = [&state](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(state.iterations());
  };
  benchmark::DoNotOptimize(calls);
  benchmark::DoNotOptimize(logged);
  state.counters["without_us"] = mean_us(without);
  state.counters["counting_us"] = mean_us(counting);
  state.counters["logging_us"] = mean_us(logging);
  state.counters["ratio_counting"] = mean_us(counting) / mean_us(without);
  state.counters["ratio_logging"] = mean_us(logging) / mean_us(without);
}
BENCHMARK(BM_ObserverCost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The observer's own share, without a process: building and handing over the report of a run
// with typical arguments, measured through a run refused before it starts (a stop requested
// before the call), against the same refusal without an observer.
void BM_ObserverReportOnly(benchmark::State& state) {
  const std::vector<std::string> args = {"-C",     "/home/me/notes",
                                         "fetch",  "--no-tags",
                                         "origin", "+refs/heads/main:refs/remotes/origin/main"};
  std::stop_source stop;
  stop.request_stop();
  std::size_t calls = 0;
  const qel::GitRunObserver count = [&calls](const qel::GitRunReport&) { ++calls; };
  const bool observed = state.range(0) != 0;
  const qel::GitRunOptions options{.stop_token = stop.get_token(),
                                   .observer = observed ? &count : nullptr};
  for (auto _ : state) {
    auto result = qel::run_git(args, std::nullopt, 30s, options);
    benchmark::DoNotOptimize(result);
  }
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_ObserverReportOnly)->ArgName("observer")->Arg(0)->Arg(1);

// --- Throughput and memory --------------------------------------------------------------------

const std::vector<std::string>& both_streams_args() {
  static const std::vector<std::string> args = {"--fake", "both", std::to_string(kStreamBytes)};
  return args;
}

void BM_Throughput_PlainDrain(benchmark::State& state) {
  for (auto _ : state) {
    if (plain_run(QEL_FAKE_GIT, both_streams_args(), false) != 0) {
      state.SkipWithError("fake git failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kStreamBytes));
}
BENCHMARK(BM_Throughput_PlainDrain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Throughput_PlainCapture(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    std::string err;
    if (plain_run(QEL_FAKE_GIT, both_streams_args(), true, &out, &err) != 0) {
      state.SkipWithError("fake git failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kStreamBytes));
}
BENCHMARK(BM_Throughput_PlainCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Throughput_RunGit(benchmark::State& state) {
  for (auto _ : state) {
    auto result = qel::run_program(QEL_FAKE_GIT, both_streams_args(), std::nullopt, 300s);
    if (!result || result->size() != kStreamBytes) {
      state.SkipWithError("unexpected result");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kStreamBytes));
}
BENCHMARK(BM_Throughput_RunGit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three readers in turn within one loop, so that drift in the machine's load hits all
// alike; reports the runner's rate relative to each plain reader.
void BM_Throughput_Interleaved(benchmark::State& state) {
  Clock::duration drain{};
  Clock::duration capture{};
  Clock::duration runner{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int drained = plain_run(QEL_FAKE_GIT, both_streams_args(), false);
    const auto t1 = Clock::now();
    std::string out;
    std::string err;
    const int captured = plain_run(QEL_FAKE_GIT, both_streams_args(), true, &out, &err);
    out = std::string();
    err = std::string();
    const auto t2 = Clock::now();
    const auto result = qel::run_program(QEL_FAKE_GIT, both_streams_args(), std::nullopt, 300s);
    const auto t3 = Clock::now();
    if (drained != 0 || captured != 0 || !result || result->size() != kStreamBytes) {
      state.SkipWithError("a run failed");
      return;
    }
    drain += t1 - t0;
    capture += t2 - t1;
    runner += t3 - t2;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["rate_vs_plain_drain"] = seconds(drain) / seconds(runner);
  state.counters["rate_vs_plain_capture"] = seconds(capture) / seconds(runner);
}
BENCHMARK(BM_Throughput_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Resident-set figures of this process from /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) {
      return std::stol(line.substr(prefix.size()));
    }
  }
  return -1;
}

// One run in a forked process, so that its high-water mark is that of the run alone (plus the
// small resident set it starts with, which is reported apart).
void BM_PeakMemory_RunGit(benchmark::State& state) {
  double start_mib = 0;
  double peak_mib = 0;
  for (auto _ : state) {
    int report[2];
    // Close-on-exec, so that the fake git and its children do not hold the report open.
    if (::pipe2(report, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      long figures[2] = {status_kib("VmRSS"), -1};
      const auto result = qel::run_program(QEL_FAKE_GIT, both_streams_args(), std::nullopt, 300s);
      figures[1] = (result && result->size() == kStreamBytes) ? status_kib("VmHWM") : -1;
      const ssize_t written = ::write(report[1], figures, sizeof figures);
      ::_exit(written == sizeof figures ? 0 : 1);
    }
    ::close(report[1]);
    long figures[2] = {-1, -1};
    const ssize_t n = ::read(report[0], figures, sizeof figures);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n != sizeof figures || figures[1] < 0) {
      state.SkipWithError("the measuring process failed");
      return;
    }
    start_mib = static_cast<double>(figures[0]) / 1024;
    peak_mib = static_cast<double>(figures[1]) / 1024;
  }
  const double captured_mib = 2.0 * static_cast<double>(kStreamBytes) / (1024 * 1024);
  state.counters["captured_MiB"] = captured_mib;
  state.counters["start_rss_MiB"] = start_mib;
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["peak_over_captured"] = peak_mib / captured_mib;
  state.counters["growth_over_captured"] = (peak_mib - start_mib) / captured_mib;
}
BENCHMARK(BM_PeakMemory_RunGit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
