// A host program that reaps every child itself, as event loops do: its SIGCHLD handler calls
// waitpid(-1, WNOHANG) until nothing is left. It runs the git runner against the fake git and
// writes one line per finding to standard output; run_git_test starts it, so that the test
// program's own signal dispositions stay untouched.
//
// Usage: reaping_host FAKE_GIT MODE
//   runs      run the fake many times, with outcomes of every kind; each result must be the
//             right one or Io with ProcessErrc::kStatusTaken
//   stranger  in a user and process-id namespace of its own: a git that exits at once while a
//             helper outside its group holds the output until the limit; as soon as the handler
//             has reaped git, git's id goes to a stranger that leads a process group of that
//             id. The runner must not signal it at the limit, and the run must end as Io with
//             kStatusTaken.
// Exit status 0 when there is no finding, 1 when there is, 77 when the system cannot set up the
// stranger case (no namespaces for this user, or the next process id cannot be chosen).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/process/process.h"
#include "common/git/run_program.h"
#include "qel/git/run_git.h"

namespace {

using namespace std::chrono_literals;

constexpr int kUnsupported = 77;

// Where the handler reports the ids it reaped; -1 when nobody listens.
int reaped_report = -1;

extern "C" void reap_everything(int /*signal*/) {
  const int saved = errno;
  pid_t pid = 0;
  while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    if (reaped_report >= 0) {
      const ssize_t ignored = ::write(reaped_report, &pid, sizeof pid);
      static_cast<void>(ignored);
    }
  }
  errno = saved;
}

void install_reaper() {
  struct sigaction action{};
  action.sa_handler = reap_everything;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

std::string describe(const qel::GitResult& result) {
  return result ? "ok \"" + *result + "\"" : qel::to_diagnostic_string(result.error());
}

const qel::GitResult kTaken = std::unexpected(
    qel::GitError{qel::GitError::Io{make_error_code(qel::process::ProcessErrc::kStatusTaken)}});

int runs(const std::string& fake) {
  install_reaper();
  int findings = 0;
  int right = 0;
  int taken = 0;
  for (int i = 0; i < 30; ++i) {
    const std::string tag = "run-" + std::to_string(i);
    std::vector<std::string> args;
    qel::GitResult expected;
    std::chrono::milliseconds limit = 20s;
    switch (i % 3) {
      case 0:
        args = {"--fake", "print-out", tag};
        expected = tag;
        break;
      case 1:
        args = {"--fake", "print-err", tag, "exit", "3"};
        expected = std::unexpected(qel::GitError{qel::GitError::Nonzero{tag}});
        break;
      default:
        args = {"--fake", "sleep", "30000"};
        expected = std::unexpected(qel::GitError{qel::GitError::Timeout{}});
        limit = 100ms;
        break;
    }
    const qel::GitResult result = qel::run_program(fake, args, std::nullopt, limit);
    if (result == expected) {
      ++right;
    } else if (result == kTaken) {
      ++taken;
    } else {
      ++findings;
      std::cout << tag << ": " << describe(result) << "\n";
    }
  }
  std::cout << "right " << right << ", taken " << taken << "\n";
  return findings == 0 ? 0 : 1;
}

// The stranger: leads a process group of its own id and echoes every byte from `ping` to `pong`
// until `ping` ends. Only async-signal-safe calls: its parent has threads.
[[noreturn]] void be_stranger(int ping, int pong) {
  ::setpgid(0, 0);
  char byte = 0;
  while (::read(ping, &byte, 1) == 1) {
    if (::write(pong, &byte, 1) != 1) {
      break;
    }
  }
  ::_exit(0);
}

// Runs as process 1 of a fresh process-id namespace.
int stranger_in_namespace(const std::string& fake) {
  int reaped[2];
  int ping[2];
  int pong[2];
  if (::pipe2(reaped, O_CLOEXEC) != 0 || ::pipe2(ping, O_CLOEXEC) != 0 ||
      ::pipe2(pong, O_CLOEXEC) != 0) {
    std::cout << "pipe failed\n";
    return 1;
  }
  reaped_report = reaped[1];
  install_reaper();

  // Waits for the first reaped id (git's), then starts the stranger with that id.
  pid_t git = 0;
  pid_t stranger = 0;
  std::string setup_problem;
  std::thread maker([&] {
    if (::read(reaped[0], &git, sizeof git) != sizeof git) {
      setup_problem = "no reaped id";
      return;
    }
    // The id is free once git's helper has left git's process group as well.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(-git, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const int last_pid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string text = std::to_string(git - 1);
    if (last_pid < 0 || ::write(last_pid, text.data(), text.size()) < 0) {
      setup_problem = "unsupported: cannot choose the next process id";
      if (last_pid >= 0) {
        ::close(last_pid);
      }
      return;
    }
    ::close(last_pid);
    stranger = ::fork();
    if (stranger == 0) {
      be_stranger(ping[0], pong[1]);
    }
  });

  const std::vector<std::string> args = {"--fake", "daemon", "30000", "-", "exit", "0"};
  const qel::GitResult result = qel::run_program(fake, args, std::nullopt, 2s);
  // Ends the maker's wait when git was never reaped (it did not start, say).
  reaped_report = -1;
  ::close(reaped[1]);
  maker.join();
  ::close(ping[0]);
  ::close(pong[1]);
  if (!setup_problem.empty()) {
    std::cout << setup_problem << "\n";
    return setup_problem.starts_with("unsupported") ? kUnsupported : 1;
  }
  int findings = 0;
  if (stranger != git) {
    std::cout << "the stranger got id " << stranger << ", not git's " << git << "\n";
    ++findings;
  }
  // A living stranger echoes the byte; a killed one has closed its end of `pong`.
  const char byte = 's';
  char echoed = 0;
  if (::write(ping[1], &byte, 1) != 1 || ::read(pong[0], &echoed, 1) != 1) {
    std::cout << "the stranger was killed\n";
    ++findings;
  }
  if (result != kTaken) {
    std::cout << "result: " << describe(result) << "\n";
    ++findings;
  }
  // Process 1 leaving ends everything else in the namespace: the stranger and the helper.
  return findings == 0 ? 0 : 1;
}

int stranger(const std::string& fake) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    std::cout << "unsupported: no user and process-id namespace\n";
    return kUnsupported;
  }
  std::cout.flush();
  const pid_t init = ::fork();
  if (init < 0) {
    std::cout << "fork failed\n";
    return 1;
  }
  if (init == 0) {
    const int status = stranger_in_namespace(fake);
    std::cout.flush();
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  // Leaves at once: a leak checker at exit cannot stop this process's threads from inside the
  // user namespace (it fails there), and nothing is left to check.
  std::cout.flush();
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[1] == "runs") {
    return runs(args[0]);
  }
  if (args.size() == 2 && args[1] == "stranger") {
    return stranger(args[0]);
  }
  std::cerr << "usage: reaping_host FAKE_GIT runs|stranger\n";
  return 2;
}
