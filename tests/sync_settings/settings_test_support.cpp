/*
 * Reads and writes whole files in binary mode, so bytes compare exactly, and reports failures
 * through GoogleTest.
 */
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qel::testing {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

}  // namespace qel::testing
