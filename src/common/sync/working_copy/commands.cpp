/*
 * Checks branch names against git's rules and builds the argument lists, without the program's
 * name, for push, fetch, rebase and fast-forward. The builders insert the name unchecked, so it
 * has to pass branch_name_problem first. The fetch writes the tracking ref that the rebase and the
 * fast-forward read.
 */
#include "common/sync/working_copy/commands.h"

#include "common/base/text/utf8.h"

namespace qel {
namespace {

constexpr std::string_view kForbiddenCharacters = " ~^:?*[\\";
constexpr std::string_view kLockSuffix = ".lock";

std::string contains(std::string_view what) {
  return "contains " + quote_escaped(what);
}

std::string heads_ref(std::string_view branch) {
  return "refs/heads/" + std::string(branch);
}

std::string tracking_ref(std::string_view branch) {
  return "refs/remotes/origin/" + std::string(branch);
}

// What git requires of each part between slashes; empty parts are found by the caller.
std::optional<std::string> part_problem(std::string_view part) {
  if (part.starts_with('.')) {
    return "has a part that begins with \".\"";
  }
  if (part.ends_with(kLockSuffix)) {
    return "has a part that ends with \".lock\"";
  }
  return std::nullopt;
}

}  // namespace

// Returns the first problem found, worded to follow the name in a sentence, or nothing when the
// name is usable.
std::optional<std::string> branch_name_problem(std::string_view branch) {
  if (branch.empty()) {
    return "is empty";
  }
  if (branch.starts_with('-')) {
    return "begins with \"-\"";
  }
  if (branch == "HEAD") {
    return "is \"HEAD\"";
  }
  for (const char c : branch) {
    if (c == '\0') {
      return "contains a NUL byte";
    }
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return "contains a control character";
    }
    if (kForbiddenCharacters.find(c) != std::string_view::npos) {
      return contains(std::string_view(&c, 1));
    }
  }
  for (const std::string_view sequence : {"..", "@{", "//"}) {
    if (branch.find(sequence) != std::string_view::npos) {
      return contains(sequence);
    }
  }
  if (branch.starts_with('/')) {
    return "begins with \"/\"";
  }
  if (branch.ends_with('/')) {
    return "ends with \"/\"";
  }
  // "a/b.lock" is tested as "a", then "b.lock". No part is empty, as the slash tests above have
  // returned already.
  for (std::string_view rest = branch; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    if (auto problem = part_problem(rest.substr(0, slash))) {
      return problem;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (branch.ends_with('.')) {
    return "ends with \".\"";
  }
  return std::nullopt;
}

std::vector<std::string> push_command(std::string_view branch) {
  return {"push", "origin", heads_ref(branch) + ":" + heads_ref(branch)};
}

std::vector<std::string> fetch_command(std::string_view branch) {
  // The "+" lets the tracking ref move even when the remote branch was rewritten.
  return {"-c", "maintenance.auto=false", "fetch", "origin",
          "+" + heads_ref(branch) + ":" + tracking_ref(branch)};
}

std::vector<std::string> rebase_command(std::string_view branch) {
  // In a rebase "theirs" is the side being replayed, so conflicting hunks take the local commits'
  // version.
  return {"rebase", "-X", "theirs", "--fork-point", tracking_ref(branch)};
}

std::vector<std::string> fast_forward_command(std::string_view branch) {
  return {"merge", "--ff-only", tracking_ref(branch)};
}

}  // namespace qel
