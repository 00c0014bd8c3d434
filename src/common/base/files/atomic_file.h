// Whole-file reads and crash-safe whole-file updates, behind one interface for every platform
// (no OS types here). The POSIX code lives in atomic_file_posix.cpp, the Windows code in
// atomic_file_win.cpp; CMake picks one. link_target() is shared code in atomic_file.cpp.
//
// Guarantees of update_file:
// - Atomic: at every moment, a crash or kill included, the file holds either its old content or
//   the whole new content, never a mix or a truncated text; on any reported failure it still
//   holds its old content. The one exception is the last resort below.
// - The file replaced is the file read: the path is resolved once, and the update goes to that
//   very file (same device and inode, or volume and file index, checked right before the
//   replacement); when another has taken its place meanwhile, nothing is written.
// - Permissions: a file is written only where writing it in place would have been allowed, and
//   keeps its owner and permission bits (POSIX; extended attributes and ACLs are not carried
//   over). Where the new file cannot have the old owner, or the directory refuses a new file,
//   the file is rewritten in place as a last resort: that write is not crash-safe (a crash in
//   the middle leaves a mix of old and new text).
// - Nothing accumulates: on Linux the new content is written to an unnamed file that gets a
//   name only just before the rename; a kill between the two, or the named temporary file of a
//   filesystem without unnamed files, leaves ".<name>.tmp-<unique>" beside the file, which the
//   next update removes.
// Limits: the caller must hold a lock that every update of the file holds (the settings lock
// of settings_file.h); update_file takes none itself, and because of that lock it takes every
// temporary file of the pattern above for the stray of an update that can no longer finish.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// What update_file hands to its change: the file's current bytes, or nothing when it does not
// exist. The change returns the new bytes, or an error that ends the update with nothing
// written.
using FileChange =
    std::function<std::expected<std::string, std::error_code>(std::optional<std::string> current)>;

// Reads the file at link_target(path), hands its content to `change` and makes what `change`
// returns the content of that same file, with the guarantees above. A symbolic link at `path`
// stays a link. A new file is created with 0666 less the umask (POSIX). Blocks on the reads,
// writes and flushes, and on `change`. An exception from `change` passes through, nothing
// written.
// Errors: the error `change` returns; the system's error of the read or the write
// (no_such_file_or_directory when the file's directory is missing, not_a_directory when a
// parent is a file, is_a_directory, permission_denied when the file may not be written,
// file_too_large above the process's file-size limit (POSIX: SIGXFSZ neither ends the process
// nor stays pending), no_space_on_device, ...); invalid_argument for an entry that is neither a
// regular file nor a directory, which is never read; std::errc::operation_canceled when the
// file was replaced, removed or created by someone else between the read and the replacement.
// A failure to flush the directory after the rename is not reported: the new content is in
// place by then.
[[nodiscard]] std::expected<void, std::error_code> update_file(const std::filesystem::path& path,
                                                               const FileChange& change);

}  // namespace qel
