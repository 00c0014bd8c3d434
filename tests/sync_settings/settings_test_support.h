// Helpers for the settings store's tests: a fresh temporary directory, a variable of the
// process environment set for one scope, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::testing {

// A fresh, empty directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nothing, removes) one environment variable and restores its previous value,
// bytes unchanged, on destruction. Hold SerialLock("") while one exists.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string_view> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(std::optional<std::string_view> value);

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Names the generated tests of a TEST_P table after the `name` field of each case.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& test) const {
    return test.param.name;
  }
};

// The file's bytes; fails the test (and returns "") when it cannot be read.
[[nodiscard]] std::string read_bytes(const std::filesystem::path& path);

// Writes `bytes` as the whole file; fails the test when it cannot.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qel::testing
