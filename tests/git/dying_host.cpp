// A host that dies in the middle of a run: it runs the git runner against the fake git with a
// script that the test chooses and waits for the run, which the test never lets end: it kills
// this program (SIGKILL; TerminateProcess on Windows) once the fake has said it is ready.
// run_git_test starts it with the POSIX fake git, windows_test with the Windows one.
//
// Usage: dying_host FAKE_GIT ACTION...   (the fake's script, without "--fake")
// Exit status 0 when the run ended after all (it should not), 2 on bad usage.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "common/git/run_program.h"
#include "qel/git/run_git.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: dying_host FAKE_GIT ACTION...\n";
    return 2;
  }
  std::vector<std::string> args = {"--fake"};
  args.insert(args.end(), argv + 2, argv + argc);
  const qel::GitResult result =
      qel::run_program(argv[1], args, std::nullopt, std::chrono::minutes(10));
  std::cout << (result ? "ok" : qel::to_diagnostic_string(result.error())) << "\n";
  return 0;
}
