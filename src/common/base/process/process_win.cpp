// The Windows implementation of the process seam (process.h); only Windows code lives here.
//
// spawn() goes through the same steps as on POSIX: find_program (program_search.h: PATH only,
// ".exe" appended), build_command_line (windows_command_line.h: quoted so that the C runtime's
// parser, and CommandLineToArgvW, gives each argument back unchanged), open_standard_streams,
// make_job for a detached child, build_environment when the options add variables (a UTF-16
// block, sorted by name as Windows keeps it), and start_child with CreateProcessW. Only the handles
// meant for the child are inherited: they are named in a PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so a
// child that another thread starts meanwhile never receives them. Our ends of the pipes are named
// pipes opened for overlapped I/O, so that communicate() writes the input and drains both
// outputs in one loop, without threads. A detached child joins its job object while it is
// still suspended, before it can start anything; terminate() ends the job, and with it whatever
// the child started. The process handle stays open until reap(), so the process id cannot name
// another process meanwhile.
//
// stop() first delivers Ctrl+C to each process of the tree as the console would
// (console_control_win.h), on which git removes its lock files, index.lock among them, and
// exits; it waits for the tree's exits and terminates what is left when the grace period is
// over. Nothing here ever removes a lock file itself.
//
// Limits: a process started by other code in this program with bInheritHandles and no handle
// list inherits the child's pipe ends while a spawn is under way. A process of the tree that
// ignores Ctrl+C, is not asked (see console_control_win.h), or is still busy when the grace
// period ends, is terminated and leaves its lock files behind.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/files/unique_handle_win.h"
#include "common/base/process/child_environment.h"
#include "common/base/process/child_process_impl.h"
#include "common/base/process/console_control_win.h"
#include "common/base/process/output_collector.h"
#include "common/base/process/process.h"
#include "common/base/process/program_search.h"
#include "common/base/process/windows_command_line.h"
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

namespace {

// One output stream: its transfer and the collector it reads into.
struct Reader {
  PipeTransfer* transfer;
  detail::OutputCollector* collector;
};

// Starts a write of what is left of the input, and a read of each output, where none is under
// way. Writing the input is best effort: the child may exit without reading it.
std::error_code start_transfers(PipeTransfer& in, std::string_view unwritten,
                                std::span<const Reader> readers) {
  if (in.open() && !in.pending() && in.start_write(unwritten) != PipeTransfer::Started::kPending) {
    in.close();
  }
  for (const Reader& reader : readers) {
    if (!reader.transfer->open() || reader.transfer->pending()) {
      continue;
    }
    switch (reader.transfer->start_read(reader.collector->free_space())) {
      case PipeTransfer::Started::kPending:
        break;
      case PipeTransfer::Started::kEnded:
        reader.transfer->close();
        break;
      case PipeTransfer::Started::kFailed:
        return reader.transfer->error();
    }
  }
  return {};
}

// Blocks until a transfer under way completes; returns at once when none is.
std::error_code watch_pipes(std::span<PipeTransfer* const> transfers) {
  std::array<HANDLE, 3> waiting{};
  DWORD count = 0;
  for (const PipeTransfer* transfer : transfers) {
    if (transfer->pending()) {
      waiting[count++] = transfer->event();
    }
  }
  if (count > 0 &&
      ::WaitForMultipleObjects(count, waiting.data(), FALSE, INFINITE) == WAIT_FAILED) {
    return last_error();
  }
  return {};
}

// Takes what a completed write of the input wrote off `unwritten`; closes the input when all of
// it is written or the write failed.
void feed_input(PipeTransfer& in, std::string_view& unwritten) {
  if (!in.completed()) {
    return;
  }
  const auto written = in.finish();
  if (written) {
    unwritten.remove_prefix(*written);
  }
  if (!written || unwritten.empty()) {
    in.close();
  }
}

// Keeps what a completed read brought; closes the stream at its end.
std::error_code drain_output(const Reader& reader) {
  if (!reader.transfer->completed()) {
    return {};
  }
  if (const auto read = reader.transfer->finish()) {
    reader.collector->commit(*read);
  } else if (reader.transfer->error()) {
    return reader.transfer->error();
  } else {
    reader.transfer->close();  // end of the stream
  }
  return {};
}

}  // namespace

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
  const std::array<Reader, 2> readers{{{&out, &out_collector}, {&err, &err_collector}}};
  const std::array<PipeTransfer*, 3> transfers{&in, &out, &err};

  // One loop writes the input and drains both outputs, so that neither side can block the other.
  while (in.open() || out.open() || err.open()) {
    if (const auto error = start_transfers(in, unwritten, readers)) {
      return std::unexpected(error);
    }
    if (const auto error = watch_pipes(transfers)) {
      return std::unexpected(error);
    }
    // Every completed transfer is finished, not only the first one the wait names, so that a
    // busy stream cannot starve the others.
    feed_input(in, unwritten);
    for (const Reader& reader : readers) {
      if (const auto error = drain_output(reader)) {
        return std::unexpected(error);
      }
    }
  }
  return Output{out_collector.take(), err_collector.take()};
}

namespace {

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

// The file to start for `program`, by program_search.h's rules with this process's PATH (not
// CreateProcessW's, which would look in the current directory first).
std::expected<std::wstring, std::error_code> find_program(const std::string& program) {
  auto name = win::utf8_to_wide(program);
  if (!name) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto found = windows_find_program(std::move(*name), environment_variable(L"PATH"), is_file);
  if (!found) {
    return std::unexpected(found.error() == ProgramSearchFailure::kInvalidName
                               ? std::make_error_code(std::errc::invalid_argument)
                               : windows_error(ERROR_FILE_NOT_FOUND));
  }
  return *found;
}

// The command line for `application` and `args` (windows_command_line.h). An argument that is
// not UTF-8, or holds a NUL, which the command line cannot carry, is an invalid argument.
std::expected<std::wstring, std::error_code> build_command_line(
    const std::wstring& application, const std::vector<std::string>& args) {
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const std::string& arg : args) {
    auto wide = win::utf8_to_wide(arg);
    if (!wide || wide->find(L'\0') != std::wstring::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    wide_args.push_back(std::move(*wide));
  }
  return windows_command_line(application, wide_args);
}

// Whether two variable names are the same to Windows: regardless of case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment, one entry a string ("=C:=C:\dir" entries included).
std::expected<std::vector<std::wstring>, std::error_code> inherited_environment() {
  const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> block(
      ::GetEnvironmentStringsW(), ::FreeEnvironmentStringsW);
  if (block == nullptr) {
    return std::unexpected(last_error());
  }
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.emplace_back(text);
    entry += text.size() + 1;
  }
  return entries;
}

// The environment block for a child to which `options` add variables: ours with the additions
// (merged_environment), sorted by name regardless of case as Windows keeps a block, each entry
// ended by a NUL and the whole by another. Empty without additions: the child inherits ours.
// An entry that is not UTF-8 is an invalid argument.
std::expected<std::wstring, std::error_code> build_environment(const SpawnOptions& options) {
  if (options.environment.empty()) {
    return std::wstring();
  }
  std::vector<std::wstring> added;
  added.reserve(options.environment.size());
  for (const std::string& entry : options.environment) {
    auto wide = win::utf8_to_wide(entry);
    if (!wide) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    added.push_back(std::move(*wide));
  }
  auto inherited = inherited_environment();
  if (!inherited) {
    return std::unexpected(inherited.error());
  }
  std::vector<std::wstring> entries =
      merged_environment<std::wstring>(*inherited, added, same_name);
  std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = environment_name(std::wstring_view(a));
    const std::wstring_view y = environment_name(std::wstring_view(b));
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The child's standard streams: handles for it to inherit (closed here once it has started),
// and our ends of its pipes, stored in `child`.
struct StandardStreams {
  UniqueHandle in;
  UniqueHandle out;
  UniqueHandle err;  // none: it shares `out`
};

std::expected<StandardStreams, std::error_code> open_standard_streams(const SpawnOptions& options,
                                                                      WindowsChild& child) {
  StandardStreams streams;
  switch (options.stdin_mode) {
    case StdinMode::kNull: {
      auto device = open_null_device(GENERIC_READ);
      if (!device) {
        return std::unexpected(device.error());
      }
      streams.in = std::move(*device);
      break;
    }
    case StdinMode::kInherit: {
      auto own = inherited_stdin();
      if (!own) {
        return std::unexpected(own.error());
      }
      streams.in = std::move(*own);
      break;
    }
    case StdinMode::kPipe: {
      auto pipe = make_pipe(/*child_reads=*/true);
      if (!pipe) {
        return std::unexpected(pipe.error());
      }
      streams.in = std::move(pipe->child);
      child.stdin_pipe = std::move(pipe->ours);
      break;
    }
  }
  if (options.output_mode == OutputMode::kNull) {
    auto device = open_null_device(GENERIC_WRITE);
    if (!device) {
      return std::unexpected(device.error());
    }
    streams.out = std::move(*device);
    return streams;
  }
  auto out_pipe = make_pipe(/*child_reads=*/false);
  if (!out_pipe) {
    return std::unexpected(out_pipe.error());
  }
  auto err_pipe = make_pipe(/*child_reads=*/false);
  if (!err_pipe) {
    return std::unexpected(err_pipe.error());
  }
  streams.out = std::move(out_pipe->child);
  streams.err = std::move(err_pipe->child);
  child.stdout_pipe = std::move(out_pipe->ours);
  child.stderr_pipe = std::move(err_pipe->ours);
  return streams;
}

// The job object of a detached child, which terminate() ends with all that the child started.
// With `end_with_parent` it kills its processes when its last handle, ours, closes.
std::error_code make_job(bool end_with_parent, WindowsChild& child) {
  child.job = UniqueHandle(::CreateJobObjectW(nullptr, nullptr));
  if (!child.job.valid()) {
    return last_error();
  }
  if (end_with_parent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof(limits)) == 0) {
      return last_error();
    }
    child.job_ends_with_us = true;
  }
  return {};
}

// Starts `application` with the command line `line`, the environment block `environment`
// (empty: ours) and the standard handles of `streams`, which are the only handles it inherits (a
// handle list), and stores it in `child`. A child
// with a job starts suspended and runs only once it is in the job, so that nothing it starts
// escapes the job.
std::error_code start_child(const std::wstring& application, std::wstring& line,
                            std::wstring& environment, const StandardStreams& streams,
                            WindowsChild& child) {
  const HANDLE stderr_handle = streams.err.valid() ? streams.err.get() : streams.out.get();
  // The handle list may not name a handle twice.
  std::vector<HANDLE> inherited{streams.in.get(), streams.out.get()};
  if (streams.err.valid()) {
    inherited.push_back(streams.err.get());
  }
  AttributeList attributes(1);
  if (attributes.error()) {
    return attributes.error();
  }
  if (::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                  nullptr) == 0) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.in.get();
  startup.StartupInfo.hStdOutput = streams.out.get();
  startup.StartupInfo.hStdError = stderr_handle;
  startup.lpAttributeList = attributes.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (child.job.valid()) {
    flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
  }
  void* block = nullptr;
  if (!environment.empty()) {
    flags |= CREATE_UNICODE_ENVIRONMENT;
    block = environment.data();
  }

  PROCESS_INFORMATION info{};
  if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block,
                       nullptr, &startup.StartupInfo, &info) == 0) {
    return last_error();
  }
  child.process = UniqueHandle(info.hProcess);
  child.pid = info.dwProcessId;
  const UniqueHandle thread(info.hThread);
  if (child.job.valid() && (::AssignProcessToJobObject(child.job.get(), child.process.get()) == 0 ||
                            ::ResumeThread(thread.get()) == static_cast<DWORD>(-1))) {
    const std::error_code error = last_error();
    ::TerminateProcess(child.process.get(), 1);
    ::WaitForSingleObject(child.process.get(), INFINITE);
    return error;
  }
  return {};
}

}  // namespace

std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options) {
  if (!std::ranges::all_of(options.environment, is_environment_entry)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto application = find_program(options.program);
  if (!application) {
    return std::unexpected(application.error());
  }
  auto line = build_command_line(*application, options.args);
  if (!line) {
    return std::unexpected(line.error());
  }
  auto environment = build_environment(options);
  if (!environment) {
    return std::unexpected(environment.error());
  }

  auto impl = std::make_unique<WindowsChild>();
  // The child's ends are closed when this function returns: after the start only the child
  // holds them, so end of file reaches us when it exits.
  const auto streams = open_standard_streams(options, *impl);
  if (!streams) {
    return std::unexpected(streams.error());
  }
  if (options.detached) {
    if (const auto error = make_job(options.end_with_parent, *impl)) {
      return std::unexpected(error);
    }
  }
  if (const auto error = start_child(*application, *line, *environment, *streams, *impl)) {
    return std::unexpected(error);
  }
  return ChildProcess(std::move(impl));
}

}  // namespace qel::process
