/*
 * Answers which commit a ref names and how many commits lie between two ids. ref_id tries the
 * files through read_ref and starts git only when they cannot tell. Its optional results can be
 * passed straight to count_commits, where a missing ref counts as having no commits of its own.
 * Git's printed number goes through parse_count, and text that is no number becomes the error of
 * garbled_output.
 */
#include "common/sync/working_copy/refs.h"

#include <charconv>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/text/utf8.h"

namespace qel {

std::expected<std::optional<std::string>, GitError> ref_id(const Steps& steps,
                                                           const WorkingCopyLayout& layout,
                                                           std::string_view ref,
                                                           std::string_view step) {
  // Success includes the empty optional: a ref known to be missing is a final answer and costs no
  // git run. The error text of read_ref is dropped, since git is asked next.
  if (auto read = read_ref(layout, ref)) {
    return std::move(*read);
  }
  GitResult asked = steps.run(step, {"rev-parse", "-q", "--verify", std::string(ref)},
                              steps.limits().branch_check);
  if (asked) {
    return std::optional<std::string>(std::move(*asked));
  }
  // `rev-parse -q --verify` fails without a word when the ref does not exist; any other
  // failure (no repository, a time-out) is not taken for a missing ref.
  const auto* nonzero = std::get_if<GitError::Nonzero>(&asked.error().kind);
  if (nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty()) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(asked).error());
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars takes no leading blank or "+", and an unsigned value no "-". The end check refuses
  // "12x", and a number above 64 bits fails with an error instead of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::expected<std::uint64_t, GitError> count_commits(const Steps& steps,
                                                     const std::optional<std::string>& from,
                                                     const std::optional<std::string>& without) {
  if (!from || from == without) {
    return 0;
  }
  std::vector<std::string> args{"rev-list", "--count", *from};
  if (without) {
    // "^" excludes what that commit reaches: if `from` is three commits ahead of `without`, the
    // count is 3.
    args.push_back("^" + *without);
  }
  GitResult counted = steps.run("count", args, steps.limits().branch_check);
  if (!counted) {
    return std::unexpected(std::move(counted).error());
  }
  const std::optional<std::uint64_t> value = parse_count(*counted);
  if (!value) {
    return garbled_output();
  }
  return *value;
}

std::unexpected<GitError> garbled_output() {
  return std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::bad_message)}});
}

}  // namespace qel
