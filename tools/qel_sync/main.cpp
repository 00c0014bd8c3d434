// Entry point of qel-sync: hands the command line to qel::cli::run (app.h), with a stop request
// on SIGINT and SIGTERM (interrupt.h), and turns anything it could not handle into one line on
// standard error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app.h"
#include "cli.h"
#include "cli_texts.h"
#include "interrupt.h"

#ifdef _WIN32
#include "common/base/text/wide_text_win.h"
#endif

namespace {

int run_guarded(const std::vector<std::string>& args) {
  try {
    const qel::cli::InterruptWatch interrupts;
    return qel::cli::run(args, std::cout, std::cerr, interrupts.token());
  } catch (const std::exception& error) {
    std::cerr << "qel-sync: internal error: " << qel::cli::one_line(error.what())
              << "; please report it\n";
  } catch (...) {
    std::cerr << "qel-sync: internal error; please report it\n";
  }
  return static_cast<int>(qel::cli::ExitStatus::kInternal);
}

}  // namespace

#ifdef _WIN32
// The UTF-16 command line, so arguments outside the ANSI code page arrive intact.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(qel::win::wide_to_utf8_lossy(argv[i]));
  }
  return run_guarded(args);
}
#else
int main(int argc, char** argv) {
  return run_guarded(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
#endif
