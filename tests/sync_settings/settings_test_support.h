// Helpers for the settings store's tests: whole-file reads and writes and test-case names.
// Temporary directories and environment changes come from the shared test support
// (common/sync_fixtures/temp_dir.h, scoped_env.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync_fixtures/scoped_env.h"
#include "common/sync_fixtures/temp_dir.h"

namespace qel::testing {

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
