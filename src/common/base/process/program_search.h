// Where a program is looked for when it is named without a directory: the rules of the
// platform's search path as pure functions of the name and the value of PATH, so that tables can
// test them without starting a process. Compiled on every platform.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::process {

// POSIX, by the rules of execvp: the files to try, in order, to start `program` when PATH is
// `path` (the caller passes the system's default when PATH is unset). A name with a slash is
// tried as it is; an empty name has no file (the start fails with ENOENT); otherwise each entry
// of `path`, split at ':', followed by '/' and the name, where an empty entry stands for the
// current directory (the name alone). Fails with ENAMETOOLONG, trying nothing, when a name to
// look up is longer than `name_max` bytes. The starter tries the files in turn, going past those
// that are missing (ENOENT, ENOTDIR, ESTALE, ENODEV, ETIMEDOUT) or may not be executed (EACCES,
// which it reports when nothing starts), and stops at any other error.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> posix_exec_candidates(
    std::string_view program, std::string_view path, std::size_t name_max = 255);

// Why windows_find_program found no file.
enum class ProgramSearchFailure {
  kInvalidName,  // an empty name, or one holding a NUL
  kNotFound,
};

// Windows: the file to start for `name` when PATH is `path`, by this library's rules rather than
// CreateProcessW's (which would look in the current and the system directories first). A name
// without a '.' in its last part gets ".exe"; a name with a directory part (a '\\', '/' or ':')
// is that file; a bare name is looked for in the directories of `path`, split at ';', in order,
// each with its quotes removed (an entry may be quoted, as in "C:\Program Files\Git\cmd") and
// empty ones skipped, joined to the name with a '\\' unless the entry ends with one or with '/'.
// `is_file` says whether a path names an existing file that is not a directory.
[[nodiscard]] std::expected<std::wstring, ProgramSearchFailure> windows_find_program(
    std::wstring name, std::wstring_view path,
    const std::function<bool(const std::wstring&)>& is_file);

}  // namespace qel::process
