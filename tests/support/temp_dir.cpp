#include "support/temp_dir.h"

#include <random>
#include <string>
#include <system_error>

#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 100;

std::string random_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string name = "qel-";
  for (int i = 0; i < 16; ++i) {
    name += kHex[digit(device)];
  }
  return name;
}

[[noreturn]] void fail_create(const std::error_code& error, std::source_location where) {
  fail_test("cannot create a temporary directory: " + error_text(error), where);
}

// Gives the owner write permission on `root` and everything below it, links left alone.
// Windows will not delete a read-only file, and git writes its objects read-only.
void make_writable(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_write, fs::perm_options::add, ignored);
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

TempDir::TempDir(std::source_location where) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (!error) {
    base = fs::absolute(base, error);
  }
  if (error) {
    fail_create(error, where);
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path candidate = base / random_name();
    // create_directory reports false without an error when the name exists: only a directory
    // made by this call is ever taken, so two owners never share one.
    if (fs::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      fs::permissions(path_, fs::perms::owner_all, error);  // best effort, as a mkdtemp would
      return;
    }
    if (error) {
      fail_create(error, where);
    }
  }
  fail_create(std::make_error_code(std::errc::file_exists), where);
}

TempDir::~TempDir() {
  std::error_code error;
  fs::remove_all(path_, error);
  if (error) {
    make_writable(path_);
    fs::remove_all(path_, error);
  }
}

}  // namespace qel::test
