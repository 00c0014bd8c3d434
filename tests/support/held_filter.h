// A filter driver that holds git at a known point of its work, for tests that need git busy
// there: inside a checkout (smudge) or while it compares a file (clean), with the index lock
// taken. It is a shell script (POSIX only), installed for "*.txt" in one working copy.
//
// hold(run) arms it for the next run of one direction and file ("smudge remote.txt"): that run
// writes down the lock files it sees in the git directory and the process id of git (the
// nearest ancestor named "git", found through /proc: git starts filters through sh -c), then
// waits until the test releases it (and passes the content through) or until that git is gone
// (and ends). Every other run passes the content through. slow(run) makes every such run
// wait one second first. Nothing is inferred from timing: the test waits for the note.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::test {

class HeldFilter {
 public:
  // Installs the filter in the working copy `copy` (whose git directory is copy/.git), keeping
  // its state in `state_dir` (created). Fails the test when that fails.
  HeldFilter(const std::filesystem::path& copy, const std::filesystem::path& state_dir);

  void hold(std::string_view run) const;
  void slow(std::string_view run) const;
  // Lets a held run go on.
  void release() const;

  // Whether the held run has started, and what it saw.
  [[nodiscard]] bool reached() const;
  // Waits until the held run has started; fails the test after a minute.
  void wait_until_reached() const;
  // The lock files below the git directory that the held run saw, one a line.
  [[nodiscard]] std::string seen_locks() const;
  // The process id of git that ran the held filter.
  [[nodiscard]] pid_t git_pid() const;

 private:
  std::filesystem::path state_;
};

// The lock files of git (ending in ".lock") below `git_dir`, relative to it, one a line; empty
// when there is none.
[[nodiscard]] std::string git_lock_files(const std::filesystem::path& git_dir);

// True when no process with id `pid` exists any more, or it is a zombie; waits up to a minute
// for that.
[[nodiscard]] bool process_ends(pid_t pid);

}  // namespace qel::test
