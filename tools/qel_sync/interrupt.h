// Turns the signals by which a person or a service manager asks the tool to stop (SIGINT and
// SIGTERM; Ctrl+C, Ctrl+Break and closing the console on Windows) into a stop request that the
// running sync honours: git is stopped gracefully, nothing more runs, and the tool exits with
// its own status. One per process, for the life of main(); interrupt_posix.cpp and
// interrupt_win.cpp hold each platform's code.
#pragma once

#include <memory>
#include <stop_token>

namespace qel::cli {

class InterruptWatch {
 public:
  // Starts watching. On POSIX a handler writes the signal's number into a pipe that a thread of
  // this object reads, so nothing but write() runs in the handler; on Windows the console's
  // control handler, which runs on a thread of its own, requests the stop itself. When the
  // watch cannot be set up, the tool runs without it (signals keep their default action).
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // Puts the signals' previous handling back and ends the watching thread.
  ~InterruptWatch();

  [[nodiscard]] std::stop_token token() const noexcept { return stop_.get_token(); }

 private:
  struct State;  // the platform's pipe, thread and previous handlers

  std::stop_source stop_;
  std::unique_ptr<State> state_;
};

}  // namespace qel::cli
