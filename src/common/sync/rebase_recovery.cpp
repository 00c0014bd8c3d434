/*
 * Keeps the mark file by which a pull knows its own rebase. What own_rebase_mark_text writes,
 * parse_own_rebase_mark must read back, so the two have to change together; is_own_rebase reads
 * the file, parses it and compares both fields with the rebase state handed in. Nothing is held in
 * memory between calls.
 */
#include "common/sync/rebase_recovery.h"

#include <fstream>
#include <system_error>

namespace qel {
namespace {

namespace fs = std::filesystem;

// The next line of `text` without its line end, or nothing when no line feed ends it.
std::optional<std::string_view> take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    // `text` stays whole here, so a mark cut off inside its second line leaves a remainder and no
    // second value, and the parse fails.
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// A ref name or a commit id: no control character (a carriage return included) can be in one.
bool is_mark_value(std::string_view value) {
  if (value.empty()) {
    return false;
  }
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string own_rebase_mark_text(const RebaseState& rebase) {
  return rebase.head_name + "\n" + rebase.orig_head + "\n";
}

std::optional<RebaseState> parse_own_rebase_mark(std::string_view text) {
  const std::optional<std::string_view> head_name = take_line(text);
  const std::optional<std::string_view> orig_head = take_line(text);
  if (!head_name || !orig_head || !is_mark_value(*head_name) || !is_mark_value(*orig_head) ||
      !text.empty()) {
    return std::nullopt;
  }
  return RebaseState{std::string(*head_name), std::string(*orig_head)};
}

bool is_own_rebase(const fs::path& git_dir, const RebaseState& rebase) {
  const std::optional<std::string> text = read_git_file(git_dir / kOwnRebaseMark);
  if (!text) {
    return false;
  }
  const std::optional<RebaseState> mark = parse_own_rebase_mark(*text);
  return mark && *mark == rebase;
}

bool write_own_rebase_mark(const fs::path& git_dir, const RebaseState& rebase) {
  std::ofstream out(git_dir / kOwnRebaseMark, std::ios::binary | std::ios::trunc);
  out << own_rebase_mark_text(rebase);
  // Closing flushes the buffer, so a failed write may show only now; a failed open is still
  // remembered in the stream as well.
  out.close();
  return !out.fail();
}

void remove_own_rebase_mark(const fs::path& git_dir) noexcept {
  std::error_code error;
  fs::remove(git_dir / kOwnRebaseMark, error);
}

}  // namespace qel
