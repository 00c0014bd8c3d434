/*
 * Installs a shell script as a git filter and talks to it through small files in one state
 * directory: the test writes armed, slow and release, and the script answers with git and seen. A
 * test calls hold(), starts git, waits until the run is reached, reads the notes and then calls
 * release(). The script moves seen into place last, so once reached() is true the process id can
 * be read too. The files seen and release stay behind, so one state directory serves one held run.
 */
#include "support/held_filter.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/base/system/environment.h"
#include "support/git_fixtures.h"
#include "support/test_failure.h"

namespace qel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 60s;

// A process that has ended but is not reaped yet shows state "Z" in /proc; without /proc only
// the signal check tells.
bool gone_or_zombie(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return true;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // An unreadable stat counts as still running; the caller polls again, and the signal check then
  // settles it.
  if (!std::getline(stat, line)) {
    return false;
  }
  // The command name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
  // taken: in "12 (a) b) Z 1" the state is two characters after it.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// `text` as one word for sh.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: a'b becomes 'a'\''b'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

std::string git_lock_files(const fs::path& git_dir) {
  std::string found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(git_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".lock") {
      found += path_to_text_lossy(fs::relative(it->path(), git_dir)) + "\n";
    }
  }
  return found;
}

HeldFilter::HeldFilter(const fs::path& copy, const fs::path& state_dir) : state_(state_dir) {
  fs::create_directories(state_);
  const fs::path script = state_ / "filter.sh";
  // Renaming armed to fired is the claim: when two runs match, one rename succeeds and the other
  // run goes straight on to cat. Both notes are written under a .tmp name and renamed, so the test
  // never reads half a note. The walk up the parents stops at process 1 when no git is found.
  write_bytes(script,
              "state=" + shell_quoted(path_to_text_lossy(state_)) + "\n" +
                  "git_dir=" + shell_quoted(path_to_text_lossy(copy / ".git")) + "\n" +
                  "if [ \"$(cat \"$state/slow\" 2>/dev/null)\" = \"$1 $2\" ]; then sleep 1; fi\n"
                  "if [ \"$(cat \"$state/armed\" 2>/dev/null)\" = \"$1 $2\" ] &&\n"
                  "   mv \"$state/armed\" \"$state/fired\" 2>/dev/null; then\n"
                  "  find \"$git_dir\" -name '*.lock' > \"$state/seen.tmp\"\n"
                  // git starts the filter through sh -c: git is the nearest ancestor named so.
                  "  git=$PPID\n"
                  "  while [ \"$(cat /proc/$git/comm 2>/dev/null)\" != git ] &&\n"
                  "        [ \"$git\" -gt 1 ]; do\n"
                  "    git=$(cut -d ' ' -f 4 /proc/$git/stat 2>/dev/null || echo 1)\n"
                  "  done\n"
                  "  echo \"$git\" > \"$state/git.tmp\"\n"
                  "  mv \"$state/git.tmp\" \"$state/git\"\n"
                  "  mv \"$state/seen.tmp\" \"$state/seen\"\n"
                  "  while [ ! -e \"$state/release\" ]; do\n"
                  "    kill -0 \"$git\" 2>/dev/null || exit 1\n"
                  "    sleep 0.02\n"
                  "  done\n"
                  "fi\n"
                  "exec cat\n");
  // Attributes kept in the git directory leave the working tree unchanged, so no additional file
  // shows up in git's status.
  write_bytes(copy / ".git" / "info" / "attributes", "*.txt filter=hold\n");
  const std::string command = "sh " + shell_quoted(path_to_text_lossy(script));
  // Git puts the file's path in place of %f, so the script sees "clean" and "remote.txt" as $1 and
  // $2, which it compares with the armed text "clean remote.txt".
  git_ok(copy, {"config", "filter.hold.clean", command + " clean %f"});
  git_ok(copy, {"config", "filter.hold.smudge", command + " smudge %f"});
}

void HeldFilter::hold(std::string_view run) const {
  write_bytes(state_ / "armed", run);
}

void HeldFilter::slow(std::string_view run) const {
  write_bytes(state_ / "slow", run);
}

void HeldFilter::release() const {
  write_bytes(state_ / "release", "");
}

bool HeldFilter::reached() const {
  return path_exists(state_ / "seen");
}

void HeldFilter::wait_until_reached() const {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail_test("git never reached the held filter");
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string HeldFilter::seen_locks() const {
  return read_text(state_ / "seen");
}

pid_t HeldFilter::git_pid() const {
  // std::stol stops at the line feed that echo wrote after the number.
  return static_cast<pid_t>(std::stol(read_text(state_ / "git")));
}

bool process_ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!gone_or_zombie(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace qel::test
