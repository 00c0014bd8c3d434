// A stand-in for the git client whose behaviour tests choose, so that runs of the git runner
// (and of code built on it) are deterministic. It uses nothing of the library.
//
// Scripted mode: when the first argument is `--fake`, the arguments after it are actions, done
// in order:
//   sleep MS             sleep MS milliseconds
//   out N | err N        write N bytes (lines of letters ending in '\n') to stdout | stderr
//   both N               write N bytes to each stream, alternating blocks of 64 KiB, so a
//                        reader that does not drain both at once stalls it
//   print-out TEXT       write TEXT to stdout | stderr, with the escapes \n \r \t \\ and
//   print-err TEXT       \xHH (any byte, so invalid UTF-8 can be written)
//   echo-stdin           copy standard input to stdout until its end
//   stdin-kind           write "pipe", "null" or "other" to stdout: what standard input is
//   env NAME             write the value of variable NAME to stdout, or "unset"
//   list-fds             write the numbers of this process's open descriptors to stdout,
//                        ascending, separated by spaces
//   signal-state         write "blocked:" and "ignored:", each followed by the numbers of the
//                        signals blocked or ignored in this process (a space before each), on
//                        one line each, to stdout
//   session              write "leader" to stdout when this process leads a session of its
//                        own, else "member"
//   grandchild MS FILE   start a child that keeps stdout and stderr open and sleeps MS
//                        milliseconds; write its process id to FILE unless FILE is "-"
//   daemon MS FILE       as grandchild, but the child starts a session of its own first, as
//                        daemons do, so that signalling this process's group misses it; FILE
//                        is written once it has
//   ignore-term          ignore SIGTERM from now on (children started later inherit that)
//   lock FILE            from now on, on SIGTERM rename FILE to FILE.released and end by
//                        that signal, as git removes its lock files when asked to end; then
//                        create FILE (so a stop that follows its appearance finds the handler)
//   on-term FILE         from now on, on SIGTERM create FILE (empty) and end by that signal
//   note-term FILE       from now on, on SIGTERM create FILE (empty) and go on: the request
//                        is otherwise ignored (children started later inherit the handler)
//   touch FILE           create FILE, empty (a sign for a test that waits on it)
//   pid-file FILE        write this process's id and a line feed to FILE, which appears with
//                        its whole content (written under another name and renamed)
//   exit N               exit with status N at once
// Without an `exit` action the status is 0. Unknown actions exit with status 99 and a message.
//
// git-like mode: with any other arguments (as a program calls git), the environment decides:
//   FAKE_GIT_LOG       append the arguments, joined by single spaces, as one line to this file
//   FAKE_GIT_MATCH     when set, the variables below apply only to runs in which some argument
//                      equals this text; other runs print nothing and exit with status 0
//   FAKE_GIT_SLEEP_MS  sleep this long first
//   FAKE_GIT_STDOUT    write this to stdout (escapes as above)
//   FAKE_GIT_STDERR    write this to stderr (escapes as above)
//   FAKE_GIT_EXIT      exit with this status (default 0)
// Tests put it first on PATH under the name `git` (a symbolic link to $<TARGET_FILE:fake_git>).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_git/fake_git_actions.h"

namespace fake_git = qel::test::fake_git;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      std::_Exit(98);  // the reader went away
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lock file of the `lock` action and its released name, for the signal handler.
char lock_path[4096];
char released_path[4096 + 16];

extern "C" void release_lock(int signal) {
  ::rename(lock_path, released_path);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// The file of `on-term` and `note-term`, and whether the signal then ends the process.
char term_mark_path[4096];
volatile sig_atomic_t term_mark_ends = 0;

extern "C" void mark_term(int signal) {
  const int fd = ::open(term_mark_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
  }
  if (term_mark_ends != 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
}

void create_empty(const std::string& file) {
  if (!std::ofstream(file)) {
    fake_git::fail("cannot create " + file);
  }
}

void sleep_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int run_script(const std::vector<std::string>& actions) {
  fake_git::ActionReader script(actions);
  while (!script.done()) {
    const std::string& action = script.next();
    if (action == "sleep") {
      sleep_ms(script.next_long());
    } else if (action == "out") {
      fake_git::write_pattern({STDOUT_FILENO}, static_cast<std::size_t>(script.next_long()),
                              write_all);
    } else if (action == "err") {
      fake_git::write_pattern({STDERR_FILENO}, static_cast<std::size_t>(script.next_long()),
                              write_all);
    } else if (action == "both") {
      fake_git::write_pattern({STDOUT_FILENO, STDERR_FILENO},
                              static_cast<std::size_t>(script.next_long()), write_all);
    } else if (action == "print-out") {
      write_all(STDOUT_FILENO, fake_git::unescape(script.next()));
    } else if (action == "print-err") {
      write_all(STDERR_FILENO, fake_git::unescape(script.next()));
    } else if (action == "echo-stdin") {
      char buffer[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    } else if (action == "stdin-kind") {
      struct stat info{};
      const char* kind = "other";
      if (::fstat(STDIN_FILENO, &info) == 0) {
        if (S_ISFIFO(info.st_mode)) {
          kind = "pipe";
        } else if (S_ISCHR(info.st_mode)) {
          kind = "null";
        }
      }
      write_all(STDOUT_FILENO, kind);
    } else if (action == "env") {
      const char* value = std::getenv(script.next().c_str());
      write_all(STDOUT_FILENO, value != nullptr ? value : "unset");
    } else if (action == "list-fds") {
      std::vector<int> fds;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.push_back(std::stoi(entry.path().filename().string()));
      }
      // The directory's own descriptor was open while it was listed; leave it out.
      std::erase_if(fds, [](int fd) {
        std::error_code error;
        (void)std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        return static_cast<bool>(error);
      });
      std::sort(fds.begin(), fds.end());
      std::string text;
      for (const int fd : fds) {
        if (!text.empty()) {
          text += ' ';
        }
        text += std::to_string(fd);
      }
      write_all(STDOUT_FILENO, text);
    } else if (action == "signal-state") {
      sigset_t blocked;
      sigemptyset(&blocked);
      ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
      std::string blocked_text = "blocked:";
      std::string ignored_text = "ignored:";
      for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&blocked, signal) == 1) {
          blocked_text += " " + std::to_string(signal);
        }
        struct sigaction action_now{};
        if (::sigaction(signal, nullptr, &action_now) == 0 && action_now.sa_handler == SIG_IGN) {
          ignored_text += " " + std::to_string(signal);
        }
      }
      write_all(STDOUT_FILENO, blocked_text + "\n" + ignored_text + "\n");
    } else if (action == "session") {
      write_all(STDOUT_FILENO, ::getsid(0) == ::getpid() ? "leader" : "member");
    } else if (action == "grandchild" || action == "daemon") {
      const long ms = script.next_long();
      const std::string& pid_file = script.next();
      // The child says through `ready` when it has left the group, so that the id in the file
      // names a process that is already where the test expects it.
      int ready[2];
      if (::pipe(ready) != 0) {
        fake_git::fail("pipe failed");
      }
      const pid_t pid = ::fork();
      if (pid < 0) {
        fake_git::fail("fork failed");
      }
      if (pid == 0) {
        ::close(ready[0]);
        if (action == "daemon") {
          ::setsid();
        }
        ::close(ready[1]);
        sleep_ms(ms);
        std::_Exit(0);
      }
      ::close(ready[1]);
      char byte = 0;
      while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(ready[0]);
      if (pid_file != "-") {
        std::ofstream(pid_file) << pid << '\n';
      }
    } else if (action == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (action == "lock") {
      const std::string& file = script.next();
      if (file.size() >= sizeof lock_path) {
        fake_git::fail("lock path too long");
      }
      std::strcpy(lock_path, file.c_str());
      std::strcpy(released_path, (file + ".released").c_str());
      // The handler first, as git does before it takes a lock: a test stops the fake as soon
      // as the file appears, and a SIGTERM before the handler would end it with the file kept.
      ::signal(SIGTERM, release_lock);
      std::ofstream(file) << "locked\n";
    } else if (action == "on-term" || action == "note-term") {
      const std::string& file = script.next();
      if (file.size() >= sizeof term_mark_path) {
        fake_git::fail("mark path too long");
      }
      std::strcpy(term_mark_path, file.c_str());
      term_mark_ends = action == "on-term" ? 1 : 0;
      struct sigaction handler{};
      handler.sa_handler = mark_term;
      sigemptyset(&handler.sa_mask);
      handler.sa_flags = SA_RESTART;
      ::sigaction(SIGTERM, &handler, nullptr);
    } else if (action == "touch") {
      create_empty(script.next());
    } else if (action == "pid-file") {
      const std::string& file = script.next();
      const std::string part = file + ".part";
      std::ofstream(part) << ::getpid() << '\n';
      if (::rename(part.c_str(), file.c_str()) != 0) {
        fake_git::fail("cannot write " + file);
      }
    } else if (action == "exit") {
      return static_cast<int>(script.next_long());
    } else {
      fake_git::fail("unknown action: " + action);
    }
  }
  return 0;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

int run_like_git(const std::vector<std::string>& args) {
  if (const std::string log = env_text("FAKE_GIT_LOG"); !log.empty()) {
    std::string line;
    for (const std::string& arg : args) {
      if (!line.empty()) {
        line += ' ';
      }
      line += arg;
    }
    std::ofstream(log, std::ios::app) << line << '\n';
  }
  if (const char* match = std::getenv("FAKE_GIT_MATCH"); match != nullptr) {
    bool found = false;
    for (const std::string& arg : args) {
      found = found || arg == match;
    }
    if (!found) {
      return 0;
    }
  }
  if (const std::string ms = env_text("FAKE_GIT_SLEEP_MS"); !ms.empty()) {
    sleep_ms(std::atol(ms.c_str()));
  }
  write_all(STDOUT_FILENO, fake_git::unescape(env_text("FAKE_GIT_STDOUT")));
  write_all(STDERR_FILENO, fake_git::unescape(env_text("FAKE_GIT_STDERR")));
  const std::string status = env_text("FAKE_GIT_EXIT");
  return status.empty() ? 0 : std::atoi(status.c_str());
}

}  // namespace

[[noreturn]] void qel::test::fake_git::fail(const std::string& message) {
  write_all(STDERR_FILENO, "fake_git: " + message + "\n");
  std::_Exit(99);
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--fake") {
    args.erase(args.begin());
    return run_script(args);
  }
  return run_like_git(args);
}
