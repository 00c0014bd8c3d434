/*
 * Turns the result of a sync into the bookkeeping kept in the sync settings. An error is first
 * reduced to a short reason text, and apply_outcome then folds that text, the failure count and
 * the next retry time into a record. apply_outcome takes the time as an argument and touches no
 * file; record_outcome supplies the clock and saves through update_sync_settings. The reason for a
 * missing remote is also read back later, by records_missing_remote, so writer and reader must use
 * the same constant.
 */
#include "qel/sync/outcome.h"

#include <array>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/base/text/utf8.h"
#include "qel/sync/timestamp.h"
#include "qel/sync_settings/settings_file.h"

namespace qel {
namespace {

constexpr std::array<std::string_view, 4> kMissingRemoteMarkers = {
    "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};

constexpr std::array<std::chrono::seconds, 6> kRetryDelays = {
    std::chrono::seconds{60},   std::chrono::seconds{300},   std::chrono::seconds{900},
    std::chrono::seconds{3600}, std::chrono::seconds{21600}, std::chrono::seconds{86400}};

// Stays at the maximum instead of wrapping to 0, so the result is at least 1; apply_outcome relies
// on that when it subtracts 1 for the delay's index.
std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// Only a git run that exited with an error can report a missing remote; a busy or refused sync and
// a timeout give false.
bool is_missing_remote(const SyncError& error) {
  const GitError* git = git_error(error);
  const auto* nonzero = git == nullptr ? nullptr : std::get_if<GitError::Nonzero>(&git->kind);
  return nonzero != nullptr && is_remote_404(nonzero->stderr_text);
}

std::string git_failure_reason(const GitError& error) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError::SpawnFailed>) {
          return "spawn-failed";
        } else if constexpr (std::is_same_v<Kind, GitError::Timeout>) {
          return "timeout";
        } else if constexpr (std::is_same_v<Kind, GitError::Nonzero>) {
          // Tested before the general text, as records_missing_remote compares the stored reason
          // with this exact constant and would not match a "nonzero: ..." text.
          if (is_remote_404(kind.stderr_text)) {
            return std::string(kMissingRemoteReason);
          }
          // run_git's text is well-formed already; the decoding makes trimming safe for any.
          const std::string text = decode_utf8_lossy(kind.stderr_text);
          return "nonzero: " + std::string(trim_unicode_white_space(text));
        } else if constexpr (std::is_same_v<Kind, GitError::Cancelled>) {
          return "cancelled";
        } else {
          // Makes a newly added error kind fail to compile here instead of being reported as an
          // I/O error.
          static_assert(std::is_same_v<Kind, GitError::Io>);
          return "io: " + kind.error.message();
        }
      },
      error.kind);
}

}  // namespace

// A case-sensitive search for any one marker anywhere in git's error text.
bool is_remote_404(std::string_view stderr_text) noexcept {
  for (const std::string_view marker : kMissingRemoteMarkers) {
    if (stderr_text.find(marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The bracket matters: "[remote rejected]" does not contain "[rejected]", so a rejection by the
// remote counts only together with "failed to update ref". One that a server hook declined,
// without those words, gives false.
bool is_push_rejected_as_stale(std::string_view stderr_text) noexcept {
  const auto has = [stderr_text](std::string_view part) {
    return stderr_text.find(part) != std::string_view::npos;
  };
  return has("[rejected]") || (has("[remote rejected]") && has("failed to update ref"));
}

// Both parts are needed: a later failure of another kind replaces the reason but leaves the state
// as it was.
bool records_missing_remote(const SyncSettings& record) noexcept {
  return record.state == SyncState::kFailing && record.last_failure_reason == kMissingRemoteReason;
}

// Index 0 gives 60 seconds and index 5 a day; each higher index stays at a day.
std::chrono::seconds retry_delay(std::uint32_t index) noexcept {
  return index < kRetryDelays.size() ? kRetryDelays[index] : kRetryDelays.back();
}

std::string failure_reason(const SyncError& error) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError>) {
          return git_failure_reason(kind);
        } else if constexpr (std::is_same_v<Kind, SyncError::Busy>) {
          return "busy";
        } else {
          static_assert(std::is_same_v<Kind, SyncError::Refused>);
          return "refused: " + kind.text;
        }
      },
      error.kind);
}

SyncSettings apply_outcome(SyncSettings record, const std::expected<std::string, SyncError>& result,
                           std::string_view now) {
  if (result.has_value()) {
    record.consecutive_failures = 0;
    record.last_failure_reason.reset();
    record.last_failure_ts.reset();
    record.next_retry_after_ts.reset();
    return record;
  }
  const SyncError& error = result.error();
  record.last_failure_ts = std::string(now);
  record.last_failure_reason = failure_reason(error);
  // The state and the reason are set, while the failure count and a retry time from earlier
  // failures stay as they were.
  if (is_missing_remote(error)) {
    // Not counted: a missing remote does not heal by waiting, so it moves no retry time.
    record.state = SyncState::kFailing;
    return record;
  }
  record.consecutive_failures = saturating_increment(record.consecutive_failures);
  // The count already includes this failure: the first one uses index 0 and waits 60 seconds, the
  // third uses index 2 and waits 900.
  record.next_retry_after_ts = timestamp_after(now, retry_delay(record.consecutive_failures - 1));
  return record;
}

void record_outcome(const GitResult& result) try {
  // A failed update loses this outcome; the sync operation's own result matters more.
  static_cast<void>(update_sync_settings([&](SyncSettings& record) {
    record = apply_outcome(std::move(record), result, now_rfc3339());
  }));
} catch (const std::bad_alloc&) {
  // The reason holds git's whole error text: with little memory left the update is lost, as
  // with a failed save.
}

void record_recovered_abort() {
  static_cast<void>(update_sync_settings([](SyncSettings& record) {
    record.recovered_aborts = saturating_increment(record.recovered_aborts);
  }));
}

// Gives nothing when there is no retry time, when it cannot be parsed, or when it has been
// reached.
std::optional<std::chrono::seconds> time_until_due(const SyncSettings& record,
                                                   std::chrono::system_clock::time_point now) {
  if (!record.next_retry_after_ts) {
    return std::nullopt;
  }
  const auto due = parse_timestamp(*record.next_retry_after_ts);
  if (!due || *due <= now) {
    return std::nullopt;
  }
  // Rounded up, so that a caller waiting this long does not wake too early: 0.3 seconds left
  // become 1, not 0.
  return std::chrono::ceil<std::chrono::seconds>(*due - now);
}

}  // namespace qel
