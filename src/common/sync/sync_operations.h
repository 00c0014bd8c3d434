// The steps of each sync operation, run through an open gate (gate/gate.h), which holds the
// working copy's lock and has applied every check that may refuse. push_branch, pull_branch,
// commit_local_changes and sync_branch open the gate and call these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/gate/gate.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"

namespace qel {

// The push of the gate's branch, recorded. When a report is wanted, counts the commits it
// publishes (report().commits_out) and whether origin lacked the branch (report().published).
[[nodiscard]] std::expected<void, SyncError> push_through(SyncGate& gate);

// pull_branch's pull of the gate's branch (sync_branch's is pull_in_place, in_place/pull.h): stash,
// fetch, branch check, then rebase (or fast-forward);
// the outcome of the rebase or fast-forward recorded. Fills in report().stashed and, when a
// report is wanted, report().commits_in.
[[nodiscard]] std::expected<void, SyncError> pull_through(SyncGate& gate);

// Commits every change git does not ignore with `message` (commit.h). True when a commit was
// made. Records nothing.
[[nodiscard]] std::expected<bool, SyncError> commit_through(SyncGate& gate,
                                                            std::string_view message);

}  // namespace qel
