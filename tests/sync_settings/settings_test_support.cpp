#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "common/base/environment.h"

namespace qel::testing {

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("qel-settings-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only entries behind; removal as the owner still works on POSIX.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string_view> value)
    : name_(std::move(name)) {
  // getenv, not get_env_text: the previous value comes back byte for byte even when it is
  // not valid UTF-8.
  if (const char* old = std::getenv(name_.c_str())) {  // NOLINT(concurrency-mt-unsafe)
    previous_ = old;
  }
  set(value);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    static_cast<void>(set_env(name_, *previous_));
  } else {
    static_cast<void>(unset_env(name_));
  }
}

void ScopedEnv::set(std::optional<std::string_view> value) {
  const auto result = value ? set_env(name_, *value) : unset_env(name_);
  ASSERT_TRUE(result) << name_ << ": " << result.error().message();
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

}  // namespace qel::testing
