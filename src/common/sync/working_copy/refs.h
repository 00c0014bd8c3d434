// The one reader of what a working copy's refs name, and of git's commit counts: from git's
// files where they can tell (read_ref, working_copy/layout.h), else asked of git through the
// runner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/runner.h"
#include "qel/git/git_error.h"

namespace qel {

// The commit id `ref` (a full name: "refs/heads/main", "refs/stash") names in the runner's
// working copy (layout `layout`), or nothing when there is no such ref: read from git's files,
// or asked of git (`rev-parse -q --verify <ref>`, as the step `step`) when they cannot tell.
// Fails with that run's error but for the silent failure by which git says the ref does not
// exist.
[[nodiscard]] std::expected<std::optional<std::string>, GitError> ref_id(
    const Steps& steps, const WorkingCopyLayout& layout, std::string_view ref,
    std::string_view step = "ref");

// The number git printed as a count (`rev-list --count`): decimal digits only, nothing else.
// Pure.
[[nodiscard]] std::optional<std::uint64_t> parse_count(std::string_view text);

// The commits reachable from `from` and not from `without` (all of them without it), by one
// `rev-list --count` (step "count"); no git run when the two are the same or `from` is empty.
// Output that is not a count is Io (std::errc::bad_message).
[[nodiscard]] std::expected<std::uint64_t, GitError> count_commits(
    const Steps& steps, const std::optional<std::string>& from,
    const std::optional<std::string>& without);

// Io (std::errc::bad_message): git printed what a count or an id cannot be.
[[nodiscard]] std::unexpected<GitError> garbled_output();

}  // namespace qel
