// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::test {

// The file's bytes; a file that cannot be read is a non-fatal test failure and reads as "".
[[nodiscard]] std::string read_bytes(const std::filesystem::path& path);

// Writes `bytes` as the whole file (created or truncated, no line-ending conversion); a failure
// is a fatal test failure (the calling function goes on; check HasFatalFailure() where it
// matters).
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The file's content as text with every CR LF pair turned into LF, so a checkout that converted
// line endings compares equal. A file that is missing, unreadable or not valid UTF-8 reads as
// the empty text; this never fails.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

// True when the metadata of `path` can be read, symbolic links followed; false on any error.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace qel::test
