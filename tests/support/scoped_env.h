// Changing environment variables for the length of a scope in tests, and reading a variable's
// raw value.
//
// The environment is process-wide and nothing here takes a lock: use these only while holding
// SerialLock("") (support/serial_lock.h).
//
// The earlier value is put back exactly: on POSIX byte for byte, invalid UTF-8 included; on
// Windows as its raw UTF-16 value, unpaired surrogates included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// Sets or removes environment variables and, at destruction, puts every variable it touched back
// to the raw value it had before the first change (or removes it when it was unset), in reverse
// order of first change. Neither copyable nor movable: the scope it lives in is the scope of the
// change.
class ScopedEnv {
 public:
  ScopedEnv() = default;

  // Same as a default-constructed ScopedEnv followed by set(name, value).
  ScopedEnv(std::string_view name, std::optional<std::string_view> value);

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Puts back every touched variable. When the environment refuses, records a non-fatal
  // GoogleTest failure naming the variable (without throwing) and goes on with the others.
  ~ScopedEnv();

  // Sets `name` to `value`, or removes it when there is no value. The first call for a name
  // remembers its raw value beforehand. When the environment refuses (an empty name, one holding
  // '=' or NUL, a value holding NUL), records a non-fatal GoogleTest failure naming the variable
  // and the OS error; the variable is still put back at destruction.
  void set(std::string_view name, std::optional<std::string_view> value);

#ifdef _WIN32
  // Windows: the same with a UTF-16 name and value, which need not be valid Unicode.
  ScopedEnv(const std::wstring& name, const std::optional<std::wstring>& value);
  void set(const std::wstring& name, const std::optional<std::wstring>& value);
#endif

 private:
#ifdef _WIN32
  using NativeText = std::wstring;  // the Win32 API's
#else
  using NativeText = std::string;
#endif
  struct Saved {
    NativeText name;
    std::optional<NativeText> previous;
  };
  // Remembers the value of `name` before its first change.
  void remember(const NativeText& name);
  std::vector<Saved> saved_;
};

// The variable's raw value (its bytes on POSIX, its text on Windows, where a value that is not
// valid Unicode reads as unset), or nothing when unset. An empty value is an empty string.
[[nodiscard]] std::optional<std::string> raw_env(std::string_view name);

}  // namespace qel::test
