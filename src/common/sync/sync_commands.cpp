/*
 * Builds the argument lists for a sync's git commands, says what is wrong with a branch name, and
 * reads git's NUL-separated status listing. Nothing here runs git or keeps state. The command
 * builders put the branch into full ref names without checking it, so a bad name has to be caught
 * by branch_name_problem first.
 */
#include "common/sync/sync_commands.h"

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

// Returns the first problem found, worded to follow the name in a sentence, or nullopt when there
// is none.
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
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up could turn negative and
    // be refused as control characters.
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
  // No part is empty here, because "//" and a slash at either end were refused above. "a/b.lock"
  // gives "a", then "b.lock", which is refused.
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

std::vector<std::string> push_command(std::string_view repo, std::string_view branch) {
  // Without a leading "+", git refuses a push that is not a fast-forward; commit_and_sync answers
  // that refusal with one more pull.
  return {"-C", std::string(repo), "push", "origin", heads_ref(branch) + ":" + heads_ref(branch)};
}

std::vector<std::string> stash_command(std::string_view repo) {
  return {"-C", std::string(repo), "stash", "--include-untracked"};
}

std::vector<std::string> fetch_command(std::string_view repo, std::string_view branch) {
  // The "+" lets the tracking ref follow an origin branch whose history was rewritten.
  // maintenance.auto=false keeps git from starting its automatic maintenance after the fetch.
  return {"-C",
          std::string(repo),
          "-c",
          "maintenance.auto=false",
          "fetch",
          "origin",
          "+" + heads_ref(branch) + ":" + tracking_ref(branch)};
}

std::vector<std::string> rebase_command(std::string_view repo, std::string_view branch) {
  // --fork-point consults the tracking ref's reflog, so commits that origin has since dropped are
  // not replayed as local ones.
  return {"-C", std::string(repo), "rebase", "-X", "theirs", "--fork-point", tracking_ref(branch)};
}

std::vector<std::string> fast_forward_command(std::string_view repo, std::string_view branch) {
  return {"-C", std::string(repo), "merge", "--ff-only", tracking_ref(branch)};
}

std::vector<std::string> rebase_abort_command(std::string_view repo) {
  return {"-C", std::string(repo), "rebase", "--abort"};
}

LocalChanges read_local_changes(std::string_view porcelain_z) {
  LocalChanges changes;
  while (porcelain_z.size() >= 3) {
    const char x = porcelain_z[0];
    const char y = porcelain_z[1];
    changes.any = true;
    changes.untracked = changes.untracked || (x == '?' && y == '?');
    // DD and AA are conflicts too, though neither contains a U.
    changes.unmerged = changes.unmerged || x == 'U' || y == 'U' || (x == 'D' && y == 'D') ||
                       (x == 'A' && y == 'A');
    // The path, and for a rename or copy the source path after it.
    const int fields = x == 'R' || x == 'C' || y == 'R' || y == 'C' ? 2 : 1;
    // The first pass also drops the two letters and the space. For "R  new\0old\0" the second pass
    // drops "old", whose first bytes would otherwise be read as status letters.
    for (int field = 0; field < fields && !porcelain_z.empty(); ++field) {
      const std::size_t end = porcelain_z.find('\0');
      porcelain_z =
          end == std::string_view::npos ? std::string_view() : porcelain_z.substr(end + 1);
    }
  }
  return changes;
}

}  // namespace qel
