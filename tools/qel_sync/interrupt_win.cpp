// The Windows part of InterruptWatch: the console's control handler.
#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace qel::cli {
namespace {

// The stop source of the live watch; null while there is none.
std::atomic<std::stop_source*> g_source{nullptr};

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (std::stop_source* source = g_source.load()) {
        source->request_stop();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptWatch::State {};

InterruptWatch::InterruptWatch() {
  g_source.store(&stop_);
  if (::SetConsoleCtrlHandler(on_control, TRUE) == 0) {
    g_source.store(nullptr);
  }
}

InterruptWatch::~InterruptWatch() {
  if (g_source.exchange(nullptr) != nullptr) {
    ::SetConsoleCtrlHandler(on_control, FALSE);
  }
}

}  // namespace qel::cli
