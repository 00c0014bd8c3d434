// The git command lines that the sync operations issue, in one place (their limits are in
// qel/sync/time_limits.h).
// Each list is what follows the program name "git"; every element reaches git as one argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qel/sync/time_limits.h"

namespace qel {

// "-C" repo "push" "origin" branch
[[nodiscard]] std::vector<std::string> push_command(std::string_view repo, std::string_view branch);
// "-C" repo "stash" "--include-untracked"
[[nodiscard]] std::vector<std::string> stash_command(std::string_view repo);
// "-C" repo "fetch" "origin" branch
[[nodiscard]] std::vector<std::string> fetch_command(std::string_view repo,
                                                     std::string_view branch);
// "-C" repo "rebase" "-X" "theirs" "origin/<branch>" (the upstream is one argument). During a
// rebase git calls the replayed local commits "theirs", so conflicts go the local side's way.
[[nodiscard]] std::vector<std::string> rebase_command(std::string_view repo,
                                                      std::string_view branch);
// "-C" repo "rebase" "--abort"
[[nodiscard]] std::vector<std::string> rebase_abort_command(std::string_view repo);

}  // namespace qel
