#include "common/git/run_classification.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/base/text/utf8.h"
#include "common/git/url_secrets.h"

namespace qel::detail {
namespace {

// Length of the ASCII prefix of `bytes`, eight bytes at a time: large outputs are mostly
// ASCII, and this keeps their validation at memory speed.
std::size_t ascii_prefix(std::string_view bytes) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) {
    ++i;
  }
  return i;
}

}  // namespace

std::string decode_lossy(std::string bytes) {
  const std::string_view view(bytes);
  const std::size_t ascii = ascii_prefix(view);
  if (is_valid_utf8(view.substr(ascii))) {
    return bytes;
  }
  return decode_utf8_lossy(view);
}

std::string decode_and_trim(std::string bytes) {
  std::string text = decode_lossy(std::move(bytes));
  const std::string_view trimmed = trim_unicode_white_space(text);
  // Cut in place rather than copy the view: the text can be large.
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.erase(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

std::expected<FinishedRun, GitError> classify_run_bytes(
    std::expected<FinishedRun, std::error_code> collected, WatchdogVerdict verdict) {
  if (!collected) {
    return std::unexpected(GitError{GitError::Io{collected.error()}});
  }
  switch (verdict) {
    case WatchdogVerdict::kTimedOut:
      return std::unexpected(GitError{GitError::Timeout{}});
    case WatchdogVerdict::kCancelled:
      return std::unexpected(GitError{GitError::Cancelled{}});
    case WatchdogVerdict::kNone:
      break;
  }
  return std::move(*collected);
}

GitResult classify_run(std::expected<FinishedRun, std::error_code> collected,
                       WatchdogVerdict verdict) {
  auto finished = classify_run_bytes(std::move(collected), verdict);
  if (!finished) {
    return std::unexpected(std::move(finished.error()));
  }
  FinishedRun& run = *finished;
  if (run.exit_status == 0) {
    std::string{}.swap(run.stderr_bytes);  // not needed; free it before decoding
    return decode_and_trim(std::move(run.stdout_bytes));
  }
  std::string{}.swap(run.stdout_bytes);
  return std::unexpected(GitError{GitError::Nonzero{decode_lossy(std::move(run.stderr_bytes))}});
}

GitRunEnd run_end(const std::expected<FinishedRun, std::error_code>& collected,
                  WatchdogVerdict verdict) {
  if (!collected) {
    return GitRunEnd::kIoFailed;
  }
  switch (verdict) {
    case WatchdogVerdict::kTimedOut:
      return GitRunEnd::kTimedOut;
    case WatchdogVerdict::kCancelled:
      return GitRunEnd::kCancelled;
    case WatchdogVerdict::kNone:
      break;
  }
  return GitRunEnd::kExited;
}

std::string stderr_tail(std::string_view stderr_bytes, std::size_t limit) {
  std::string_view raw = stderr_bytes;
  bool at_line_start = true;  // whether `raw` begins where a line of stderr begins
  if (raw.size() > limit) {
    raw.remove_prefix(raw.size() - limit);
    at_line_start = stderr_bytes[stderr_bytes.size() - limit - 1] == '\n';
  }
  // Decoding can lengthen the text (a bad byte becomes three), so it is cut afterwards.
  std::string text = decode_lossy(std::string(raw));
  const std::size_t first = text.size() > limit ? text.size() - limit : 0;
  if (first > 0 ? text[first - 1] != '\n' : !at_line_start) {
    // No URL may begin before the cut, or its password would go unseen: start at a line, or
    // in a longer line after a blank or quote (none of them occurs in a URL's authority).
    std::size_t start = text.find('\n', first);
    if (start == std::string::npos) {
      start = text.find_first_of(" \t\r\f\v\"'", first);
    }
    text.erase(0, start == std::string::npos ? text.size() : start + 1);
  } else {
    text.erase(0, first);
  }
  return strip_url_passwords(text);
}

}  // namespace qel::detail
