// A fresh, uniquely named, empty directory inside the system's temporary directory, deleted
// with everything in it when its owner goes out of scope.
#pragma once

#include <filesystem>
#include <source_location>

namespace qel::test {

// Neither copyable nor movable, so the directory is deleted exactly once.
class TempDir {
 public:
  // Creates the directory "qel-<random hex>" in std::filesystem::temp_directory_path() (TMPDIR
  // on POSIX), readable by the owner only. Ends the test (fail_test, so inside run_test_body)
  // with "cannot create a temporary directory: " and the error when the system temporary
  // directory is unusable or no fresh name could be created.
  explicit TempDir(std::source_location where = std::source_location::current());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Deletes the directory and its contents, read-only files and directories included (a second
  // pass makes them writable first); errors are ignored.
  ~TempDir();

  // The directory's absolute path.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::test
