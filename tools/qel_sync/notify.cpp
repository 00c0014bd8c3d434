/*
 * Decides whether a sync calls for the notify program, writes the report it reads, and runs it
 * under a time limit. The three public functions do not call one another; the caller passes the
 * JSON text on as the program's input. While the program runs, the calling thread feeds it and
 * collects its output, and a second thread watches the limit. The two share a pair of flags under
 * a mutex.
 */
#include "notify.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "cli_texts.h"
#include "common/base/process/process.h"
#include "common/base/text/utf8.h"
#include "common/sync_settings/json_text.h"

namespace qel::cli {
namespace {

Json text_or_null(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

// "10 s", or "300 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  // 10000 ms reads as 10 s, but 1500 ms stays 1500 ms, since dividing would show it as 1 s.
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                   : std::to_string(limit.count()) + " ms";
}

}  // namespace

bool wants_notify(const SyncReport& report, bool failed) noexcept {
  return failed || std::ranges::any_of(report.settlements,
                                       [](const Settlement& s) { return !s.copy.empty(); });
}

std::string notify_json(std::string_view working_copy, const SyncReport& report,
                        const std::optional<std::string>& error) {
  Json settlements = Json::array();
  for (const Settlement& settled : report.settlements) {
    Json item = Json::object();
    item["path"] = settled.path;
    item["kind"] = settled.kind;
    item["kept"] = to_string(settled.kept);
    item["copy"] = text_or_null(settled.copy);
    item["other_side"] = text_or_null(settled.other_side);
    item["other_commit"] = text_or_null(settled.other_commit);
    settlements.push_back(std::move(item));
  }
  Json root = Json::object();
  root["working_copy"] = std::string(working_copy);
  root["branch"] = report.branch;
  // Both fields come from the same optional, so they cannot disagree; an error that is present but
  // empty still makes ok false.
  root["ok"] = !error.has_value();
  root["error"] = error ? Json(one_line(*error, 1000)) : Json(nullptr);
  root["commits_in"] = report.commits_in;
  root["commits_out"] = report.commits_out;
  root["settlements"] = std::move(settlements);
  return write_json_text(root) + "\n";
}

std::optional<std::string> run_notify(const std::string& program, std::string_view input,
                                      std::chrono::milliseconds limit) {
  const std::string named = "the notify program '" + one_line(program, 400) + "'";
  // Its own tree, so that a stop reaches what a script started too; ended if the tool dies.
  auto child = process::spawn({.program = program,
                               .args = {},
                               .stdin_mode = process::StdinMode::kPipe,
                               .output_mode = process::OutputMode::kPipe,
                               .detached = true,
                               .end_with_parent = true});
  if (!child) {
    return named + " could not be started (" + one_line(child.error().message()) +
           "); check --notify";
  }

  std::mutex mutex;
  std::condition_variable ended;
  // The flags, the mutex and the condition are declared before the watchdog, so they outlive it:
  // its destructor joins the thread that uses them.
  bool done = false;
  bool stopped = false;
  // Stops the program at the limit; the waits below return once it has ended.
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a program that ends before this thread gets here
    // is not missed. The result is false only when the limit has passed with done still unset.
    if (!ended.wait_for(lock, limit, [&] { return done; })) {
      stopped = true;
      // Released before the stop, which can last as long as the grace, so that the calling thread
      // can take the mutex and set done meanwhile.
      lock.unlock();
      child->stop(kNotifyStopGrace);
    }
  });
  auto output = child->communicate(input);
  const auto status = child->wait();
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  // Joined before the reap because the watchdog may still be inside child->stop; after the join,
  // stopped can also be read without the lock.
  watchdog.join();
  child->reap();

  // Tested first, because a stopped program can also leave an output error or a nonzero status,
  // which would hide the real reason.
  if (stopped) {
    return named + " did not finish within " + limit_text(limit) + "; it was stopped";
  }
  if (!output || !status) {
    return named + " could not be run to its end (" +
           one_line((!output ? output.error() : status.error()).message()) + ")";
  }
  if (*status != 0) {
    const std::string said = one_line(decode_utf8_lossy(output->stderr_bytes));
    return named + " failed with exit status " + std::to_string(*status) +
           (said.empty() ? std::string() : " (" + said + ")");
  }
  return std::nullopt;
}

}  // namespace qel::cli
