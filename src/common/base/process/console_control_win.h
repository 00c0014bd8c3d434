// Windows only: Ctrl+C delivered to a process, or to every process of a job object, as a console
// delivers it, and the wait for a job's processes to end. ChildProcess::stop() uses them before it
// terminates what is left (process_win.cpp).
//
// Ctrl+C reaches a process through a thread started in it at kernelbase's CtrlRoutine, which runs
// the process's console control handlers, as a console's Ctrl+C does. (GenerateConsoleCtrlEvent
// cannot do this: a child started with CREATE_NO_WINDOW has a console of its own, which this
// process does not share.) git's handler removes its lock files, index.lock among them, and exits.
// Limits: only processes that run with this process's architecture and kernelbase.dll at the same
// address (the usual case: it is mapped at one address for the session) are asked, at most 64 of
// a job; the host of the job's console (conhost.exe) is not asked. Nothing here ever removes a
// lock file itself.
#pragma once

#include <windows.h>

#include <chrono>

namespace qel::process {

// Delivers Ctrl+C to `process` (opened with PROCESS_CREATE_THREAD, PROCESS_QUERY_INFORMATION,
// PROCESS_VM_OPERATION, PROCESS_VM_WRITE and PROCESS_VM_READ). Best effort: a process that
// refuses the thread, or whose layout differs from ours, is not asked.
void send_ctrl_c(HANDLE process) noexcept;

// Delivers Ctrl+C to every process in `job`. An id from the job's list is used only after the
// process it names has been opened and found in the job, so a reused id never reaches another
// process. At most 64 processes are asked.
void send_ctrl_c_to_job(HANDLE job) noexcept;

// Whole milliseconds from now until `deadline`, rounded up; 0 once it has passed.
[[nodiscard]] DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) noexcept;

// Blocks until no process is left in `job` or `deadline` has passed. The job reports its
// processes' exits to a completion port, so this sleeps until something changes. Returns false
// when the job cannot be watched that way.
bool wait_for_empty_job(HANDLE job, std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace qel::process
