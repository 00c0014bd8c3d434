// The parts of read_file and replace_file_atomically (atomic_file.h) that do not depend on the
// platform, shared by atomic_file_posix.cpp and atomic_file_win.cpp. Internal to
// qel_sync_settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qel::detail {

// The file that a replacement writes and the directory its temporary file goes into.
struct ReplaceTarget {
  std::filesystem::path file;  // link_target() of the path given
  std::filesystem::path dir;   // the file's directory; "." for a bare file name
};

// Resolves `path` for a replacement. Fails with link_target()'s errors.
[[nodiscard]] std::expected<ReplaceTarget, std::error_code> replace_target(
    const std::filesystem::path& path);

// A temporary file name beside `file_name`, ".<name>.tmp-<process>-<unique>-<attempt>", that no
// other save of this process uses at the moment. Another process's name can still clash; the
// callers create the file exclusively and try again with the next attempt.
[[nodiscard]] std::filesystem::path temp_file_name(const std::filesystem::path& file_name,
                                                   std::uint64_t process_id, unsigned attempt);

// True when `name` is a temporary file name that temp_file_name() makes for `file_name`.
[[nodiscard]] bool is_temp_file_name(const std::filesystem::path& name,
                                     const std::filesystem::path& file_name);

// Whether update_file may write to an unnamed temporary file (Linux O_TMPFILE) before it
// falls back to a named one; true unless a test turned it off.
[[nodiscard]] bool unnamed_temp_files_enabled() noexcept;

// Reads to the end with `read_some(buffer, room)`, which returns the number of bytes it put at
// `buffer` (at most `room`, 0 at the end) or an error, which ends the read. `size_hint` is the
// size the file had when opened: the buffer starts one byte larger, so the read that finds the
// end needs no reallocation, and still grows if the file grows meanwhile.
template <class ReadSome>
[[nodiscard]] std::expected<std::string, std::error_code> read_to_end(std::size_t size_hint,
                                                                      ReadSome read_some) {
  std::string contents(size_hint + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == contents.size()) {
      contents.resize(contents.size() * 2);
    }
    const std::expected<std::size_t, std::error_code> got =
        read_some(contents.data() + filled, contents.size() - filled);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      break;
    }
    filled += *got;
  }
  contents.resize(filled);
  return contents;
}

}  // namespace qel::detail
