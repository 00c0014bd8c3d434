// The Windows implementation of the process seam (process.h); only Windows code lives here.
//
// Children are started with CreateProcessW. The argument vector becomes one command line,
// quoted so that the C runtime's parser (and CommandLineToArgvW) gives each element back
// unchanged. Only the handles meant for the child are inherited: they are named in a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so a child that another thread starts meanwhile never
// receives them. Our ends of the pipes are named pipes opened for overlapped I/O, so that
// communicate() writes the input and drains both outputs in one loop, without threads.
// A detached child joins a job object while it is still suspended, before it can start
// anything; terminate() ends the job, and with it whatever the child started. The process
// handle stays open until reap(), so the process id cannot name another process meanwhile.
//
// stop() first delivers Ctrl+C to each process of the tree as the console would, through a
// thread started in it at kernelbase's CtrlRoutine, which runs the process's console control
// handlers. (GenerateConsoleCtrlEvent cannot do this: a child started with CREATE_NO_WINDOW has
// a console of its own, which this process does not share.) git's handler removes its lock
// files, index.lock among them, and exits, as at a Ctrl+C typed in a console. stop() waits for
// the tree's exits, reported by the job to a completion port, and terminates what is left when
// the grace period is over. Nothing here ever removes a lock file itself.
//
// Limits: a process started by other code in this program with bInheritHandles and no handle
// list inherits the child's pipe ends while a spawn is under way. stop() asks only processes
// that run with this process's architecture and kernelbase.dll at the same address (the usual
// case: it is mapped at one address for the session), at most 64 of a tree, and a process that
// ignores Ctrl+C, or is still busy when the grace period ends, is terminated and leaves its lock
// files behind.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/files/unique_handle_win.h"
#include "common/base/process/child_process_impl.h"
#include "common/base/process/output_collector.h"
#include "common/base/process/process.h"
#include "common/base/system/last_error.h"
#include "common/base/text/wide_text_win.h"

namespace qel::process {
namespace {

std::error_code windows_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

// Owns an initialised PROC_THREAD_ATTRIBUTE_LIST with room for `count` attributes.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    // 8-byte elements keep the list aligned for the pointers it holds.
    storage_.resize(size / sizeof(std::uint64_t) + 1);
    if (::InitializeProcThreadAttributeList(get(), count, 0, &size) == 0) {
      error_ = last_error();
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (!error_) {
      ::DeleteProcThreadAttributeList(get());
    }
  }

  [[nodiscard]] std::error_code error() const noexcept { return error_; }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() noexcept {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<std::uint64_t> storage_;
  std::error_code error_;
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = TRUE;
  return attributes;
}

std::expected<UniqueHandle, std::error_code> open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  UniqueHandle handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    return std::unexpected(last_error());
  }
  return handle;
}

struct Pipe {
  UniqueHandle ours;   // overlapped, not inheritable
  UniqueHandle child;  // synchronous, inheritable
};

// A pipe whose end for us supports overlapped I/O, which CreatePipe's anonymous pipes do not.
// The child's end is an ordinary synchronous handle, as programs expect of their streams.
std::expected<Pipe, std::error_code> make_pipe(bool child_reads) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\qel-process-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  constexpr DWORD kBufferSize = 64 * 1024;
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  Pipe pipe;
  pipe.ours = UniqueHandle(::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize,
      kBufferSize, 0, nullptr));
  if (!pipe.ours.valid()) {
    return std::unexpected(last_error());
  }
  // The access rights of CreatePipe's ends: each may also change the pipe's attributes.
  const DWORD access =
      child_reads ? (GENERIC_READ | FILE_WRITE_ATTRIBUTES) : (GENERIC_WRITE | FILE_READ_ATTRIBUTES);
  SECURITY_ATTRIBUTES attributes = inheritable();
  pipe.child = UniqueHandle(::CreateFileW(name.c_str(), access, 0, &attributes, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child.valid()) {
    return std::unexpected(last_error());
  }
  return pipe;
}

// An inheritable copy of this process's standard input, or the null device when it has none.
std::expected<UniqueHandle, std::error_code> inherited_stdin() {
  const HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) {
    return open_null_device(GENERIC_READ);
  }
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    return std::unexpected(last_error());
  }
  return UniqueHandle(copy);
}

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) {
      value.resize(length);  // 0 also for a missing variable
      return value;
    }
    value.assign(length, L'\0');
  }
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file to start for `program`: a name with a directory part is taken as a path, a bare
// name is looked up in the directories of PATH, in order (not in the current directory, which
// CreateProcessW would search first). Without an extension, ".exe" is appended.
std::expected<std::wstring, std::error_code> find_program(const std::string& program) {
  auto name = win::utf8_to_wide(program);
  if (!name || name->empty() || name->find(L'\0') != std::wstring::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::size_t last_separator = name->find_last_of(L"\\/:");
  const std::size_t base_start = last_separator == std::wstring::npos ? 0 : last_separator + 1;
  if (name->find(L'.', base_start) == std::wstring::npos) {
    *name += L".exe";
  }
  if (last_separator != std::wstring::npos) {
    if (is_file(*name)) {
      return *name;
    }
    return std::unexpected(windows_error(ERROR_FILE_NOT_FOUND));
  }
  const std::wstring path = environment_variable(L"PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) {
      end = path.size();
    }
    std::wstring directory = path.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted, as in "C:\Program Files\Git\cmd".
    std::erase(directory, L'"');
    if (directory.empty()) {
      continue;
    }
    if (directory.back() != L'\\' && directory.back() != L'/') {
      directory += L'\\';
    }
    directory += *name;
    if (is_file(directory)) {
      return directory;
    }
  }
  return std::unexpected(windows_error(ERROR_FILE_NOT_FOUND));
}

// Appends `arg` to `line` so that the C runtime's command-line parser reads it back as exactly
// one argument: backslashes are literal except before a quote, where 2n backslashes and a
// quote read as n backslashes and the end of the quoted part, 2n+1 as n backslashes and a
// literal quote.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  // Doubled, so that the closing quote stays a quote.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::expected<std::wstring, std::error_code> command_line(const std::wstring& application,
                                                          const std::vector<std::string>& args) {
  // The program name is parsed by other rules (no escapes); a path holds no quotes.
  std::wstring line = L"\"" + application + L"\"";
  for (const std::string& arg : args) {
    const auto wide = win::utf8_to_wide(arg);
    if (!wide || wide->find(L'\0') != std::wstring::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    line += L' ';
    append_quoted(line, *wide);
  }
  return line;
}

// One overlapped read from an output pipe or write to the input pipe at a time. Destruction
// cancels an operation still under way and waits for it, so the system never touches the
// buffer or the OVERLAPPED after they are gone.
class PipeTransfer {
 public:
  enum class Started { kPending, kEnded, kFailed };

  PipeTransfer(UniqueHandle& pipe, HANDLE event) noexcept : pipe_(pipe) {
    overlapped_.hEvent = event;
  }
  PipeTransfer(const PipeTransfer&) = delete;
  PipeTransfer& operator=(const PipeTransfer&) = delete;
  ~PipeTransfer() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
    }
  }

  [[nodiscard]] bool open() const noexcept { return pipe_.valid(); }
  [[nodiscard]] bool pending() const noexcept { return pending_; }
  [[nodiscard]] HANDLE event() const noexcept { return overlapped_.hEvent; }
  [[nodiscard]] bool completed() const noexcept {
    return pending_ && ::WaitForSingleObject(overlapped_.hEvent, 0) == WAIT_OBJECT_0;
  }
  [[nodiscard]] std::error_code error() const noexcept { return error_; }

  // Starts reading into, or writing from, `buffer`. A transfer that completes at once is also
  // reported through the event, so every started transfer is finished by finish().
  Started start_read(std::span<char> buffer) noexcept {
    const BOOL done =
        ::ReadFile(pipe_.get(), buffer.data(), clamp_size(buffer.size()), nullptr, &overlapped_);
    return started(done);
  }
  Started start_write(std::string_view buffer) noexcept {
    const BOOL done =
        ::WriteFile(pipe_.get(), buffer.data(), clamp_size(buffer.size()), nullptr, &overlapped_);
    return started(done);
  }

  // The bytes moved by the completed transfer, or nothing when the other end has closed the
  // pipe (kEnded) or the transfer failed (error()).
  std::optional<DWORD> finish() noexcept {
    DWORD count = 0;
    const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE);
    pending_ = false;
    if (ok != 0) {
      return count;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_BROKEN_PIPE && code != ERROR_NO_DATA) {
      error_ = windows_error(code);
    }
    return std::nullopt;
  }

  // Closes our end; the other side then reads end of input.
  void close() noexcept { pipe_.reset(); }

 private:
  static DWORD clamp_size(std::size_t size) noexcept {
    return static_cast<DWORD>(std::min<std::size_t>(size, 1024 * 1024));
  }

  Started started(BOOL done) noexcept {
    if (done != 0) {
      pending_ = true;
      return Started::kPending;
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      pending_ = true;
      return Started::kPending;
    }
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
      return Started::kEnded;
    }
    error_ = windows_error(code);
    return Started::kFailed;
  }

  UniqueHandle& pipe_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::error_code error_;
};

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

// Delivers Ctrl+C to `process` as the console would: a new thread there runs its control
// handlers. git's handler removes its lock files and exits. Best effort: a process that refuses
// the thread, or whose layout differs from ours, is not asked.
void send_ctrl_c(HANDLE process) noexcept {
  const LPTHREAD_START_ROUTINE routine = ctrl_routine();
  if (routine == nullptr || !shares_kernelbase(process)) {
    return;
  }
  const UniqueHandle thread(::CreateRemoteThread(
      process, nullptr, 0, routine, reinterpret_cast<void*>(CTRL_C_EVENT), 0, nullptr));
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

// Sends Ctrl+C to every process in `job`. An id from the job's list is used only after the
// process it names has been opened and found in the job, so a reused id never reaches another
// process. At most a fixed number of processes is asked; the rest are terminated later.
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

// Whole milliseconds from now until `deadline`, rounded up; 0 once it has passed.
DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) noexcept {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<decltype(ms)>(ms, INFINITE - 1));
}

// Blocks until no process is left in `job` or `deadline` has passed. The job reports its
// processes' exits to a completion port, so this sleeps until something changes. Returns false
// when the job cannot be watched that way.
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

std::expected<UniqueHandle, std::error_code> make_event() {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    return std::unexpected(last_error());
  }
  return event;
}

}  // namespace

class WindowsChild final : public ChildProcess::Impl {
 public:
  UniqueHandle process;
  UniqueHandle job;               // a detached child's job object
  bool job_ends_with_us = false;  // the job kills its processes when its last handle closes
  DWORD pid = 0;
  UniqueHandle stdin_pipe;  // our ends of the pipes, when piped
  UniqueHandle stdout_pipe;
  UniqueHandle stderr_pipe;

  [[nodiscard]] std::uint32_t id() const noexcept override { return pid; }

  void terminate() const noexcept override {
    if (reaped || !process.valid()) {
      return;
    }
    // By process id, as callers that know only the id would; our process handle keeps the id
    // from being given to another process until reap().
    if (HANDLE by_id = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      ::TerminateProcess(by_id, 1);
      ::CloseHandle(by_id);
    }
    if (job.valid()) {
      ::TerminateJobObject(job.get(), 1);
    }
  }

  void stop(std::chrono::nanoseconds grace) const noexcept override {
    if (reaped || !process.valid()) {
      return;
    }
    if (grace > std::chrono::nanoseconds::zero()) {
      // A day is longer than any wait here makes sense, and keeps the deadline from overflowing.
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::ceil<std::chrono::steady_clock::duration>(
                                std::min<std::chrono::nanoseconds>(grace, std::chrono::hours(24)));
      if (job.valid()) {
        send_ctrl_c_to_job(job.get());
        if (!wait_for_empty_job(job.get(), deadline)) {
          ::WaitForSingleObject(process.get(), milliseconds_until(deadline));
        }
      } else {
        send_ctrl_c(process.get());
        ::WaitForSingleObject(process.get(), milliseconds_until(deadline));
      }
    }
    terminate();
  }

  std::expected<int, std::error_code> wait() override {
    if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
      return std::unexpected(last_error());
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process.get(), &code) == 0) {
      return std::unexpected(last_error());
    }
    // Windows exit codes are 32 bits; statuses such as 0xC0000005 come back negative.
    return static_cast<int>(code);
  }

  void reap() noexcept override {
    if (reaped) {
      return;
    }
    if (process.valid()) {
      ::WaitForSingleObject(process.get(), INFINITE);
    }
    reaped = true;
    stdin_pipe.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
    if (job_ends_with_us) {
      // The run is over: what git left running outlives it, as without end_with_parent.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof(limits));
    }
    job.reset();
    process.reset();
  }

  std::expected<Output, std::error_code> communicate(
      std::optional<std::string_view> input) override;
};

std::expected<Output, std::error_code> WindowsChild::communicate(
    std::optional<std::string_view> input) {
  std::string_view unwritten = input.value_or(std::string_view{});
  if (stdin_pipe.valid() && unwritten.empty()) {
    stdin_pipe.reset();  // nothing to write: the child reads end of input at once
  }

  std::array<UniqueHandle, 3> events;
  for (UniqueHandle& event : events) {
    auto made = make_event();
    if (!made) {
      return std::unexpected(made.error());
    }
    event = std::move(*made);
  }
  // Declared after what they read into, so they are cancelled before it goes away.
  detail::OutputCollector out_collector;
  detail::OutputCollector err_collector;
  PipeTransfer in(stdin_pipe, events[0].get());
  PipeTransfer out(stdout_pipe, events[1].get());
  PipeTransfer err(stderr_pipe, events[2].get());
  const std::array<std::pair<PipeTransfer*, detail::OutputCollector*>, 2> readers{
      {{&out, &out_collector}, {&err, &err_collector}}};

  while (in.open() || out.open() || err.open()) {
    if (in.open() && !in.pending() &&
        in.start_write(unwritten) != PipeTransfer::Started::kPending) {
      in.close();  // writing input is best effort: the child may exit without reading it
    }
    for (const auto& [transfer, collector] : readers) {
      if (!transfer->open() || transfer->pending()) {
        continue;
      }
      switch (transfer->start_read(collector->free_space())) {
        case PipeTransfer::Started::kPending:
          break;
        case PipeTransfer::Started::kEnded:
          transfer->close();
          break;
        case PipeTransfer::Started::kFailed:
          return std::unexpected(transfer->error());
      }
    }

    std::array<HANDLE, 3> waiting{};
    DWORD count = 0;
    for (const PipeTransfer* transfer : {&in, &out, &err}) {
      if (transfer->pending()) {
        waiting[count++] = transfer->event();
      }
    }
    if (count == 0) {
      continue;  // everything ended at the start
    }
    if (::WaitForMultipleObjects(count, waiting.data(), FALSE, INFINITE) == WAIT_FAILED) {
      return std::unexpected(last_error());
    }

    // Every completed transfer is finished, not only the first one the wait names, so that a
    // busy stream cannot starve the others.
    if (in.completed()) {
      const auto written = in.finish();
      if (written) {
        unwritten.remove_prefix(*written);
      }
      if (!written || unwritten.empty()) {
        in.close();
      }
    }
    for (const auto& [transfer, collector] : readers) {
      if (!transfer->completed()) {
        continue;
      }
      if (const auto read = transfer->finish()) {
        collector->commit(*read);
      } else if (transfer->error()) {
        return std::unexpected(transfer->error());
      } else {
        transfer->close();  // end of the stream
      }
    }
  }
  return Output{out_collector.take(), err_collector.take()};
}

std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options) {
  const auto application = find_program(options.program);
  if (!application) {
    return std::unexpected(application.error());
  }
  auto line = command_line(*application, options.args);
  if (!line) {
    return std::unexpected(line.error());
  }

  auto impl = std::make_unique<WindowsChild>();
  // The child's ends are closed when this function returns: after the spawn only the child
  // holds them, so end of file reaches us when it exits.
  UniqueHandle child_stdin;
  UniqueHandle child_stdout;
  UniqueHandle child_stderr;
  switch (options.stdin_mode) {
    case StdinMode::kNull: {
      auto device = open_null_device(GENERIC_READ);
      if (!device) {
        return std::unexpected(device.error());
      }
      child_stdin = std::move(*device);
      break;
    }
    case StdinMode::kInherit: {
      auto own = inherited_stdin();
      if (!own) {
        return std::unexpected(own.error());
      }
      child_stdin = std::move(*own);
      break;
    }
    case StdinMode::kPipe: {
      auto pipe = make_pipe(/*child_reads=*/true);
      if (!pipe) {
        return std::unexpected(pipe.error());
      }
      child_stdin = std::move(pipe->child);
      impl->stdin_pipe = std::move(pipe->ours);
      break;
    }
  }
  if (options.output_mode == OutputMode::kPipe) {
    auto out_pipe = make_pipe(/*child_reads=*/false);
    if (!out_pipe) {
      return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe(/*child_reads=*/false);
    if (!err_pipe) {
      return std::unexpected(err_pipe.error());
    }
    child_stdout = std::move(out_pipe->child);
    child_stderr = std::move(err_pipe->child);
    impl->stdout_pipe = std::move(out_pipe->ours);
    impl->stderr_pipe = std::move(err_pipe->ours);
  } else {
    auto device = open_null_device(GENERIC_WRITE);
    if (!device) {
      return std::unexpected(device.error());
    }
    child_stdout = std::move(*device);
  }
  const HANDLE stderr_handle = child_stderr.valid() ? child_stderr.get() : child_stdout.get();

  // The handle list may not name a handle twice.
  std::vector<HANDLE> inherited{child_stdin.get(), child_stdout.get()};
  if (child_stderr.valid()) {
    inherited.push_back(child_stderr.get());
  }
  AttributeList attributes(1);
  if (attributes.error()) {
    return std::unexpected(attributes.error());
  }
  if (::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                  nullptr) == 0) {
    return std::unexpected(last_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.get();
  startup.StartupInfo.hStdOutput = child_stdout.get();
  startup.StartupInfo.hStdError = stderr_handle;
  startup.lpAttributeList = attributes.get();

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (options.detached) {
    impl->job = UniqueHandle(::CreateJobObjectW(nullptr, nullptr));
    if (!impl->job.valid()) {
      return std::unexpected(last_error());
    }
    if (options.end_with_parent) {
      // Our handle to the job is its only one: when this process ends, the job ends the tree.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (::SetInformationJobObject(impl->job.get(), JobObjectExtendedLimitInformation, &limits,
                                    sizeof(limits)) == 0) {
        return std::unexpected(last_error());
      }
      impl->job_ends_with_us = true;
    }
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
  }

  PROCESS_INFORMATION info{};
  if (::CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, TRUE, flags, nullptr,
                       nullptr, &startup.StartupInfo, &info) == 0) {
    return std::unexpected(last_error());
  }
  impl->process = UniqueHandle(info.hProcess);
  impl->pid = info.dwProcessId;
  const UniqueHandle thread(info.hThread);
  if (options.detached) {
    if (::AssignProcessToJobObject(impl->job.get(), impl->process.get()) == 0 ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const std::error_code error = last_error();
      ::TerminateProcess(impl->process.get(), 1);
      ::WaitForSingleObject(impl->process.get(), INFINITE);
      return std::unexpected(error);
    }
  }
  return ChildProcess(std::move(impl));
}

}  // namespace qel::process
