#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"

namespace qel::test {

namespace fs = std::filesystem;

namespace {

// The whole file, or nothing when it cannot be opened or read (a directory included: reading one
// fails at the first read, where a stream-buffer iterator would throw).
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::string read_bytes(const fs::path& path) {
  auto bytes = read_whole(path);
  EXPECT_TRUE(bytes.has_value()) << "cannot read " << path_to_text_lossy(path);
  return bytes.value_or(std::string());
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path_to_text_lossy(path);
}

std::string read_text(const fs::path& path) {
  const auto bytes = read_whole(path);
  if (!bytes || !is_valid_utf8(*bytes)) {
    return {};
  }
  std::string result;
  result.reserve(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if ((*bytes)[i] == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') {
      continue;  // the line feed that follows is kept
    }
    result += (*bytes)[i];
  }
  return result;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace qel::test
