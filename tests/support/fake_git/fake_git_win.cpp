// A stand-in for the git client on Windows, whose behaviour the Windows tests choose. It uses
// nothing of the library but the pure quoting of a command line (windows_command_line.h), so it
// checks the library from outside: it reads its arguments and
// environment through the C runtime's UTF-16 entry point and the Win32 API.
//
// Echo mode: `--echo-args ARG...` writes each ARG as UTF-8 followed by a NUL byte to stdout.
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
//   env NAME             write the UTF-16 code units of variable NAME to stdout as lower-case
//                        hex numbers separated by spaces, or "unset"
//   pid                  write this process's id to stdout
//   pid-file FILE        write this process's id and a line feed to FILE, which appears with
//                        its whole content (written under another name and renamed)
//   grandchild MS FILE   start a copy of this program that inherits stdout and stderr and
//                        sleeps MS milliseconds; write its process id to FILE unless FILE is "-"
//   ignore-ctrl-c        ignore Ctrl+C from now on (SetConsoleCtrlHandler(nullptr, TRUE))
//   on-ctrl-c FILE N     from now on, when Ctrl+C arrives: create FILE (empty), exit with N
//   child WORD... end    start a copy of this program that runs the script WORD... (up to the
//                        word "end") with this program's standard handles; do not wait for it
//   touch FILE           create FILE, empty (a sign for a test that waits on it)
//   exit N               exit with status N at once (any 32-bit value)
// Without an `exit` action the status is 0. Unknown actions exit with status 99 and a message.
//
// git-like mode: with any other arguments (as a program calls git), the environment decides:
//   FAKE_GIT_SLEEP_MS  sleep this long first
//   FAKE_GIT_STDOUT    write this to stdout (escapes as above)
//   FAKE_GIT_STDERR    write this to stderr (escapes as above)
//   FAKE_GIT_EXIT      exit with this status (default 0)
// In front of a real git, two more variables come first:
//   FAKE_GIT_LOG       append "QEL_HOME=<its value, or (unset)> ARGS" (the arguments joined by
//                      spaces) and a line feed to this file
//   FAKE_GIT_REAL      a real git: run it with the words of FAKE_GIT_REAL_ARGS (separated by
//                      spaces) and then the arguments, with this program's standard handles,
//                      and exit with its status; unless an argument begins with
//                      FAKE_GIT_REFUSE (when set), in which case the variables above decide
// Tests copy it into a directory of their own as git.exe and put that directory on PATH.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/process/windows_command_line.h"
#include "support/fake_git/fake_git_actions.h"

namespace fake_git = qel::test::fake_git;

namespace {

void write_all(DWORD stream, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(stream);
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (::WriteFile(handle, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) {
      ::ExitProcess(98);  // the reader went away
    }
    bytes.remove_prefix(written);
  }
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring variable(const std::wstring& name, bool* found) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) {
      *found = length != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
      value.resize(length);
      return value;
    }
    value.assign(length, L'\0');
  }
}

std::string env_text(const wchar_t* name) {
  bool found = false;
  return to_utf8(variable(name, &found));
}

// Starts `program` with the command line `line` and this program's standard handles; ends this
// program when that fails. The child inherits every inheritable handle, the standard streams
// among them, so it keeps this program's output pipes open after this program has exited.
PROCESS_INFORMATION start_with_std_handles(const std::wstring& program, std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info) == 0) {
    fake_git::fail("cannot start " + to_utf8(program));
  }
  ::CloseHandle(info.hThread);
  return info;
}

// Starts a copy of this program running the script `words` (each quoted, with a space before
// it) and returns its process id.
DWORD start_copy(const std::wstring& words) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const PROCESS_INFORMATION info =
      start_with_std_handles(self, L"\"" + self + L"\" --fake" + words);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

void start_grandchild(unsigned long ms, const std::string& pid_file) {
  const DWORD id = start_copy(L" sleep " + std::to_wstring(ms));
  if (pid_file != "-") {
    std::ofstream(std::filesystem::path(to_wide(pid_file))) << id << '\n';
  }
}

std::wstring ctrl_c_file;
UINT ctrl_c_status = 0;

BOOL WINAPI on_ctrl_c(DWORD event) {
  if (event != CTRL_C_EVENT) {
    return FALSE;
  }
  std::ofstream(std::filesystem::path(ctrl_c_file)).close();
  ::ExitProcess(ctrl_c_status);
}

int run_script(const std::vector<std::string>& actions) {
  fake_git::ActionReader script(actions);
  while (!script.done()) {
    const std::string& action = script.next();
    if (action == "sleep") {
      ::Sleep(static_cast<DWORD>(script.next_unsigned()));
    } else if (action == "out") {
      fake_git::write_pattern({STD_OUTPUT_HANDLE}, script.next_unsigned(), write_all);
    } else if (action == "err") {
      fake_git::write_pattern({STD_ERROR_HANDLE}, script.next_unsigned(), write_all);
    } else if (action == "both") {
      fake_git::write_pattern({STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}, script.next_unsigned(),
                              write_all);
    } else if (action == "print-out") {
      write_all(STD_OUTPUT_HANDLE, fake_git::unescape(script.next()));
    } else if (action == "print-err") {
      write_all(STD_ERROR_HANDLE, fake_git::unescape(script.next()));
    } else if (action == "echo-stdin") {
      std::string buffer(64 * 1024, '\0');
      DWORD got = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(),
                        static_cast<DWORD>(buffer.size()), &got, nullptr) != 0 &&
             got != 0) {
        write_all(STD_OUTPUT_HANDLE, std::string_view(buffer).substr(0, got));
      }
    } else if (action == "stdin-kind") {
      const DWORD type = ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE));
      write_all(STD_OUTPUT_HANDLE, type == FILE_TYPE_PIPE   ? "pipe"
                                   : type == FILE_TYPE_CHAR ? "null"
                                                            : "other");
    } else if (action == "env") {
      bool found = false;
      const std::wstring value = variable(to_wide(script.next()), &found);
      std::string text;
      for (const wchar_t unit : value) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(unit));
        text += (text.empty() ? "" : " ") + std::string(hex);
      }
      write_all(STD_OUTPUT_HANDLE, found ? text : "unset");
    } else if (action == "pid") {
      write_all(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()));
    } else if (action == "pid-file") {
      const std::wstring file = to_wide(script.next());
      std::ofstream(std::filesystem::path(file + L".part")) << ::GetCurrentProcessId() << '\n';
      if (::MoveFileExW((file + L".part").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        fake_git::fail("cannot write the pid file");
      }
    } else if (action == "grandchild") {
      const unsigned long ms = script.next_unsigned();
      start_grandchild(ms, script.next());
    } else if (action == "ignore-ctrl-c") {
      if (::SetConsoleCtrlHandler(nullptr, TRUE) == 0) {
        fake_git::fail("cannot ignore Ctrl+C");
      }
    } else if (action == "on-ctrl-c") {
      ctrl_c_file = to_wide(script.next());
      ctrl_c_status = static_cast<UINT>(script.next_unsigned());
      if (::SetConsoleCtrlHandler(on_ctrl_c, TRUE) == 0) {
        fake_git::fail("cannot handle Ctrl+C");
      }
    } else if (action == "child") {
      std::wstring words;
      for (std::string word = script.next(); word != "end"; word = script.next()) {
        words += L" \"" + to_wide(word) + L"\"";
      }
      start_copy(words);
    } else if (action == "touch") {
      std::ofstream(std::filesystem::path(to_wide(script.next())));
    } else if (action == "exit") {
      ::ExitProcess(static_cast<UINT>(script.next_unsigned()));
    } else {
      fake_git::fail("unknown action: " + action);
    }
  }
  return 0;
}

// Runs `program` with `args` and this program's standard handles; returns its exit status.
int run_program(const std::wstring& program, const std::vector<std::wstring>& args) {
  const PROCESS_INFORMATION info =
      start_with_std_handles(program, qel::process::windows_command_line(program, args));
  DWORD status = 1;
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::GetExitCodeProcess(info.hProcess, &status);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(status);
}

// The words of `text` between spaces.
std::vector<std::wstring> words(std::wstring_view text) {
  std::vector<std::wstring> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(L' ', start), text.size());
    if (end > start) {
      result.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return result;
}

int run_like_git(const std::vector<std::wstring>& args) {
  if (const std::string log = env_text(L"FAKE_GIT_LOG"); !log.empty()) {
    bool home_set = false;
    const std::wstring home = variable(L"QEL_HOME", &home_set);
    std::string line = "QEL_HOME=" + (home_set ? to_utf8(home) : std::string("(unset)"));
    for (const std::wstring& arg : args) {
      line += " " + to_utf8(arg);
    }
    std::ofstream(std::filesystem::path(to_wide(log)), std::ios::binary | std::ios::app)
        << line << '\n';
  }
  bool real_set = false;
  const std::wstring real = variable(L"FAKE_GIT_REAL", &real_set);
  bool refuse_set = false;
  const std::wstring refuse = variable(L"FAKE_GIT_REFUSE", &refuse_set);
  const bool refused = refuse_set && std::any_of(args.begin(), args.end(), [&](const auto& arg) {
                         return std::wstring_view(arg).starts_with(refuse);
                       });
  if (real_set && !refused) {
    bool extra_set = false;
    std::vector<std::wstring> real_args = words(variable(L"FAKE_GIT_REAL_ARGS", &extra_set));
    real_args.insert(real_args.end(), args.begin(), args.end());
    return run_program(real, real_args);
  }

  if (const std::string ms = env_text(L"FAKE_GIT_SLEEP_MS"); !ms.empty()) {
    ::Sleep(static_cast<DWORD>(std::strtoul(ms.c_str(), nullptr, 10)));
  }
  write_all(STD_OUTPUT_HANDLE, fake_git::unescape(env_text(L"FAKE_GIT_STDOUT")));
  write_all(STD_ERROR_HANDLE, fake_git::unescape(env_text(L"FAKE_GIT_STDERR")));
  const std::string status = env_text(L"FAKE_GIT_EXIT");
  return status.empty() ? 0 : std::atoi(status.c_str());
}

}  // namespace

[[noreturn]] void qel::test::fake_git::fail(const std::string& message) {
  write_all(STD_ERROR_HANDLE, "fake_git_win: " + message + "\n");
  ::ExitProcess(99);
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(to_utf8(argv[i]));
  }
  if (!args.empty() && args.front() == "--echo-args") {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) {
      out += args[i];
      out += '\0';
    }
    write_all(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (!args.empty() && args.front() == "--fake") {
    args.erase(args.begin());
    return run_script(args);
  }
  std::vector<std::wstring> wide_args(argv + 1, argv + argc);
  return run_like_git(wide_args);
}
