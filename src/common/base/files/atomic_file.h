// Whole-file reads and crash-safe whole-file replacement, behind one interface for every
// platform (no OS types here). The POSIX code lives in atomic_file_posix.cpp; a Windows one
// goes beside it; CMake picks one. link_target() is shared code in atomic_file.cpp.
//
// Guarantee of replace_file_atomically: at every moment, a crash or kill included, the file
// holds either its old content or the whole new content, never a mix or a truncated text;
// on any reported failure it still holds its old content. Limits: it does not lock, so two
// replacements of one file must not overlap; and a temporary file left behind by a process
// killed in the middle stays in the directory (named ".<name>.tmp-<unique>").
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// The path that `path` leads to after following symbolic links: `path` itself when it is no
// link or does not exist; for a link to a missing file, the missing file's path. Relative
// link targets are taken relative to the link's directory. Fails with the system's error
// when a link cannot be read, or with std::errc::too_many_symbolic_link_levels after 40 links.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> link_target(
    const std::filesystem::path& path);

// Reads the whole file at `path` (following links). Blocks on the read only. Fails with the
// system's error (no_such_file_or_directory for a missing file, not_a_directory when a
// parent is a file, is_a_directory), or std::errc::invalid_argument for an entry that is
// neither a regular file nor a directory (a pipe, a device), which is never read.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// Makes `contents` the content of the file at link_target(path): writes a new file in the
// same directory, flushes it to stable storage, renames it over the target and flushes the
// directory. A symbolic link at `path` stays a link. An existing target keeps its permission
// bits (and, where allowed, its owner); a new one is created with 0666 less the umask.
// Blocks on the writes and flushes. On failure the temporary file is removed and the
// system's error returned (e.g. file_too_large, no_space_on_device, permission_denied). A
// failure to flush the directory after the rename is not reported: the new content is in
// place by then.
[[nodiscard]] std::expected<void, std::error_code> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents);

}  // namespace qel
