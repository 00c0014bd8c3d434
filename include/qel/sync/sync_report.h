// What a sync did beyond succeeding or failing: the commits that came in and went out, whether
// local changes were committed or put aside in git's stash, and every conflict a pull settled
// in one side's favour, with the commit that still holds the other side's version.
//
//   qel::SyncReport report;
//   const auto synced = qel::sync_branch("/home/me/notes", {.commit_message = "sync"},
//                                        {.report = &report});
//   for (const qel::Settlement& settled : report.settlements) {
//     std::cerr << settled.path << ": kept " << qel::to_string(settled.kept) << "; the other "
//               << "version: git show " << settled.other_commit << ':' << settled.path << '\n';
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Which side's version of a path stayed in the branch's newest tree.
enum class SettledSide : std::uint8_t {
  kLocal,   // this working copy's commits
  kRemote,  // origin's
  kBoth,    // both, side by side (e.g. the remote's version under another name)
};

// One conflict that a pull settled without asking anybody.
struct Settlement {
  // The path in the working copy, relative to its top, with "/" between parts, as git names it.
  std::string path;
  // What conflicted, in git's words where it has them, the first side named being the local
  // one: "content", "add/add" and "binary" (hunks both sides changed), "modify/delete" (changed
  // or renamed here, deleted there), "delete/modify", "rename/rename", "file location" (a file
  // added in a directory the other side renamed), "file/directory", "distinct types" (e.g. a
  // file against a symbolic link). The README's "Conflicts" says what stays for each.
  std::string kind;
  SettledSide kept = SettledSide::kLocal;
  // A commit that holds the version that did not stay (`git show <id>:<other_path>`), or
  // empty when nothing left the tree (kBoth).
  std::string other_commit;
  // The path of that version in `other_commit` (usually `path`).
  std::string other_path;
  // The conflict copy that holds the other side's version beside `path`, relative to the top
  // with "/" between parts, committed in the same sync; empty when none was made (both sides'
  // text stayed in the file, or local-wins settlement).
  std::string copy{};
  // What a person calls the other side: the host name its sync commits carry ("<host>: sync
  // ..."), else its author's name. Set with `copy`.
  std::string other_side{};

  friend bool operator==(const Settlement&, const Settlement&) = default;
};

// The stages of a sync, in order.
enum class SyncStage : std::uint8_t {
  kCheck,   // opening: the lock and the checks that may refuse
  kCommit,  // committing the local changes
  kPull,
  kPush,
};

struct SyncReport {
  // The stage the sync was in when it ended: on failure, the one that failed.
  SyncStage stage = SyncStage::kCheck;
  // The branch the operation worked on, without "refs/heads/".
  std::string branch;
  // Local changes were committed first (sync_branch with a commit message).
  bool committed = false;
  // The id of the stash entry the pull made of local changes, when it made one; `git stash
  // list` shows it as stash@{0} until another entry is made.
  std::optional<std::string> stashed;
  // Commits the remote-tracking branch moved by, and commits the push published.
  std::uint64_t commits_in = 0;
  std::uint64_t commits_out = 0;
  // The push made the branch on origin (origin did not have it yet).
  bool published = false;
  // The push was refused because origin moved in between, and a second pull and push ran.
  bool retried = false;
  // A rebase that an earlier pull left behind was undone first.
  bool undid_earlier_rebase = false;
  // Changes made in the working copy after an earlier pull's rebase stopped, kept in a stash
  // entry before that rebase was undone (its id), when there were any.
  std::optional<std::string> kept_before_undo;
  // Every conflict the pull settled, in the order settled.
  std::vector<Settlement> settlements;

  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// "local", "remote" or "both".
[[nodiscard]] std::string_view to_string(SettledSide side) noexcept;

}  // namespace qel
