// Ctrl+C as a console delivers it, and waiting for a job to empty (console_control_win.h); only
// Windows code lives here.
#include "common/base/process/console_control_win.h"

// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "common/base/files/unique_handle_win.h"

namespace qel::process {
namespace {

// The routine that Windows runs on a new thread of a console process when Ctrl+C reaches it:
// it calls the process's console control handlers and, when none takes the event, ends the
// process. Nothing when this system has none to offer.
LPTHREAD_START_ROUTINE ctrl_routine() noexcept {
  const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
  if (kernelbase == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(kernelbase, "CtrlRoutine")));
}

// True when `process` runs with this process's architecture and has kernelbase.dll loaded at the
// address it has here, so that an address from this process names the same code there.
bool shares_kernelbase(HANDLE process) noexcept {
  BOOL ours_wow64 = FALSE;
  BOOL theirs_wow64 = FALSE;
  if (::IsWow64Process(::GetCurrentProcess(), &ours_wow64) == 0 ||
      ::IsWow64Process(process, &theirs_wow64) == 0 || ours_wow64 != theirs_wow64) {
    return false;
  }
  const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
  std::array<HMODULE, 256> modules{};
  DWORD needed = 0;
  if (kernelbase == nullptr ||
      ::EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(sizeof(modules)), &needed,
                             LIST_MODULES_DEFAULT) == 0) {
    return false;
  }
  const std::size_t listed = std::min<std::size_t>(needed / sizeof(HMODULE), modules.size());
  return std::find(modules.begin(), modules.begin() + static_cast<std::ptrdiff_t>(listed),
                   kernelbase) != modules.begin() + static_cast<std::ptrdiff_t>(listed);
}

// The rights that send_ctrl_c and is_console_host need on a process.
constexpr DWORD kCtrlCAccess = PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                               PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ;

// The host of the console that a child started with CREATE_NO_WINDOW gets runs in the child's
// job. It serves the console rather than being one of its clients, so it is not asked.
bool is_console_host(HANDLE process) noexcept {
  std::array<wchar_t, MAX_PATH> image{};
  auto size = static_cast<DWORD>(image.size());
  if (::QueryFullProcessImageNameW(process, 0, image.data(), &size) == 0) {
    return false;
  }
  const std::wstring_view path(image.data(), size);
  const std::wstring_view name = path.substr(path.find_last_of(L"\\/") + 1);
  return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), L"conhost.exe", -1,
                                TRUE) == CSTR_EQUAL;
}

}  // namespace

void send_ctrl_c(HANDLE process) noexcept {
  const LPTHREAD_START_ROUTINE routine = ctrl_routine();
  if (routine == nullptr || !shares_kernelbase(process)) {
    return;
  }
  const UniqueHandle thread(::CreateRemoteThread(
      process, nullptr, 0, routine, reinterpret_cast<void*>(CTRL_C_EVENT), 0, nullptr));
}

void send_ctrl_c_to_job(HANDLE job) noexcept {
  // The list's last member is its first id; more follow it in the same buffer.
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    std::array<ULONG_PTR, 63> more_ids;
  } ids{};
  if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr) ==
          0 &&
      ::GetLastError() != ERROR_MORE_DATA) {
    return;
  }
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    const ULONG_PTR* id = &ids.list.ProcessIdList[0] + i;
    const UniqueHandle process(::OpenProcess(kCtrlCAccess, FALSE, static_cast<DWORD>(*id)));
    BOOL in_job = FALSE;
    if (process.valid() && ::IsProcessInJob(process.get(), job, &in_job) != 0 && in_job != 0 &&
        !is_console_host(process.get())) {
      send_ctrl_c(process.get());
    }
  }
}

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) noexcept {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<decltype(ms)>(ms, INFINITE - 1));
}

bool wait_for_empty_job(HANDLE job, std::chrono::steady_clock::time_point deadline) noexcept {
  const UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
  association.CompletionKey = job;
  association.CompletionPort = port.get();
  if (!port.valid() || ::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation,
                                                 &association, sizeof(association)) == 0) {
    return false;
  }
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                    sizeof(accounting), nullptr) == 0) {
      return false;
    }
    if (accounting.ActiveProcesses == 0) {
      return true;
    }
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (::GetQueuedCompletionStatus(port.get(), &message, &key, &overlapped,
                                    milliseconds_until(deadline)) == 0 &&
        overlapped == nullptr) {
      return true;  // the deadline passed (or the port failed): stop waiting either way
    }
  }
}

}  // namespace qel::process
