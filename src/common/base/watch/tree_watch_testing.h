// Test-only entry points of the tree watch (tree_watch.h).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

#include "common/base/watch/tree_watch.h"

namespace qel::watch::testing {

// TreeWatch::open, but watching at most `max_directories` directories, the top included: every
// directory beyond is refused as the system refuses one at its limit of watches (Linux: ENOSPC,
// fs.inotify.max_user_watches), so that the notice can be seen without changing the system's
// settings. Windows, whose one watch covers the tree, ignores the limit.
[[nodiscard]] std::expected<TreeWatch, std::error_code> open_with_limit(
    const std::filesystem::path& top, SkipDirectory skip, std::size_t max_directories);

}  // namespace qel::watch::testing
