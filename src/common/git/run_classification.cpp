#include "common/git/run_classification.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/base/text/utf8.h"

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

GitResult classify_run(std::expected<FinishedRun, std::error_code> collected, bool timed_out) {
  if (!collected) {
    return std::unexpected(GitError{GitError::Io{collected.error()}});
  }
  if (timed_out) {
    return std::unexpected(GitError{GitError::Timeout{}});
  }
  FinishedRun& run = *collected;
  if (run.exit_status == 0) {
    std::string{}.swap(run.stderr_bytes);  // not needed; free it before decoding
    return decode_and_trim(std::move(run.stdout_bytes));
  }
  std::string{}.swap(run.stdout_bytes);
  return std::unexpected(GitError{GitError::Nonzero{decode_lossy(std::move(run.stderr_bytes))}});
}

}  // namespace qel::detail
