#include "common/sync/rebase/recovery.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <system_error>

#include "common/base/files/atomic_file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// git's rebase state directory of the merge backend, the only one the pull's rebase uses ("-X"
// needs it).
constexpr std::string_view kRebaseMergeDir = "rebase-merge";

// The next line of `text` without its line end, or nothing when no line feed ends it.
std::optional<std::string_view> take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// A ref name, a commit id or a token: no control character (a carriage return included) can be
// in one.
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

// A file's text without the white space and quotes git puts around values (git 2.39 writes the
// strategy options as " --theirs", later ones as "'--theirs'", and newer ones (2.55 for one)
// as "\"theirs\"", without the dashes).
std::string_view bare_value(std::string_view text) {
  constexpr std::string_view kAround = " \t\r\n'\"";
  const std::size_t first = text.find_first_not_of(kAround);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kAround) - first + 1);
}

std::optional<OwnRebaseMark> read_mark(const fs::path& git_dir) {
  const std::optional<std::string> text = read_git_file(git_dir / kOwnRebaseMark);
  if (!text) {
    return std::nullopt;
  }
  return parse_own_rebase_mark(*text);
}

bool write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

// 128 random bits in hexadecimal. Where the system has no random source, the clock's count
// still differs from any token an earlier rebase got.
std::string new_token() {
  std::array<std::uint32_t, 4> words{};
  try {
    std::random_device source;
    for (std::uint32_t& word : words) {
      word = source();
    }
  } catch (const std::exception&) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    words[0] = static_cast<std::uint32_t>(now);
    words[1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now) >> 32U);
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string token;
  for (std::uint32_t word : words) {
    for (int i = 0; i < 8; ++i, word >>= 4U) {
      token.push_back(kDigits[word & 0xfU]);
    }
  }
  return token;
}

}  // namespace

std::string own_rebase_mark_text(const OwnRebaseMark& mark) {
  std::string text = mark.rebase.head_name + "\n" + mark.rebase.orig_head + "\n";
  if (!mark.token.empty()) {
    text += mark.token + "\n";
  }
  return text;
}

std::optional<OwnRebaseMark> parse_own_rebase_mark(std::string_view text) {
  const std::optional<std::string_view> head_name = take_line(text);
  const std::optional<std::string_view> orig_head = take_line(text);
  if (!head_name || !orig_head || !is_mark_value(*head_name) || !is_mark_value(*orig_head)) {
    return std::nullopt;
  }
  OwnRebaseMark mark{RebaseState{std::string(*head_name), std::string(*orig_head)}, {}};
  if (text.empty()) {
    return mark;
  }
  const std::optional<std::string_view> token = take_line(text);
  if (!token || !is_mark_value(*token) || !text.empty()) {
    return std::nullopt;
  }
  mark.token = std::string(*token);
  return mark;
}

bool is_own_rebase(const fs::path& git_dir, const RebaseState& rebase) {
  const std::optional<OwnRebaseMark> mark = read_mark(git_dir);
  if (!mark || mark->rebase != rebase) {
    return false;
  }
  const fs::path state = git_dir / kRebaseMergeDir;
  if (!mark->token.empty()) {
    const std::optional<std::string> token = read_git_file(state / kOwnRebaseToken);
    return token && bare_value(*token) == mark->token;
  }
  const std::optional<std::string> options = read_git_file(state / "strategy_opts");
  const std::string_view option = options ? bare_value(*options) : std::string_view();
  return option == "--theirs" || option == "theirs";
}

bool own_rebase_in_progress(const fs::path& git_dir, const std::optional<RebaseState>& rebase) {
  if (rebase && is_own_rebase(git_dir, *rebase)) {
    return true;
  }
  remove_own_rebase_mark(git_dir);
  return false;
}

bool write_own_rebase_mark(const fs::path& git_dir, const RebaseState& rebase) {
  return write_file(git_dir / kOwnRebaseMark, own_rebase_mark_text({rebase, {}}));
}

bool claim_own_rebase(const fs::path& git_dir) {
  std::optional<OwnRebaseMark> mark = read_mark(git_dir);
  const fs::path state = git_dir / kRebaseMergeDir;
  std::error_code error;
  if (!mark || !mark->token.empty() || !fs::is_directory(state, error)) {
    return false;
  }
  mark->token = new_token();
  if (!write_file(state / kOwnRebaseToken, mark->token + "\n")) {
    return false;
  }
  // Replaced atomically: a mark cut in half would name nothing, and the pull's rebase would
  // pass for a person's.
  const std::string text = own_rebase_mark_text(*mark);
  return update_file(git_dir / kOwnRebaseMark,
                     [&](const std::optional<std::string>&) {
                       return std::expected<std::string, std::error_code>(text);
                     })
      .has_value();
}

void remove_own_rebase_mark(const fs::path& git_dir) noexcept {
  std::error_code error;
  fs::remove(git_dir / kOwnRebaseMark, error);
}

std::expected<Head, std::string> head_after_own_rebase(const WorkingCopyLayout& layout,
                                                       const Steps& steps, std::string_view step) {
  const std::optional<RebaseState> rebase = read_rebase_state(layout.git_dir);
  if (rebase && is_own_rebase(layout.git_dir, *rebase)) {
    return Head{Head::Kind::kRef, rebase->head_name};
  }
  return read_head(layout, steps, step);
}

}  // namespace qel
