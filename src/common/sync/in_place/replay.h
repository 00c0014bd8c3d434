// The new commit of a branch, computed in git's object store: the local commits made since the
// branch forked from origin's are replayed onto origin's branch, one by one, as a rebase with
// "-X theirs" would replay them, without touching a ref, the index or the working tree. What it
// leaves behind when it is cut short is objects that nothing refers to, which git collects.
//
// Each replayed commit keeps its author, author date and message (and its encoding); the
// committer is whoever git's configuration names, and the commit is signed when
// commit.gpgSign says so, as a rebase would. A local commit whose parent is already the tip it
// goes onto is kept as it is; one that becomes empty is dropped (one that was empty stays);
// one whose change origin already has (the same patch) is left out, as a rebase leaves it.
//
// Conflicts are settled as the pull's rebase settles them: where both sides changed the same
// lines of a text, the local lines win and both sides' other changes are merged (git merge-file
// --theirs); a binary file or symbolic link both sides changed keeps the local version; the
// rest by the table of settlement/conflict_table.h. Each settlement is reported, the other
// version's commit being origin's tip for hunks and the tip the commit was replayed onto otherwise;
// both are ancestors of the result. A conflict outside the table is refused
// (Refusal::kUnsettledConflict) with nothing changed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/working_copy/runner.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_report.h"

namespace qel {

struct Replayed {
  // The commit the branch should point to: `local` itself when origin has nothing it lacks,
  // `remote` when there was nothing to replay.
  std::string commit;
  // What was settled, in order, each path once per kind.
  std::vector<Settlement> settlements;
};

// Replays onto `remote` (origin's tip, a full id) the commits of `local` (the branch's tip)
// made since the fork point with refs/remotes/origin/<branch> (`git merge-base --fork-point`;
// without one, every commit of `local` that `remote` lacks), in the runner's working copy. Each
// git run is step "replay" (or "settle" for a conflict), bounded by the
// rebase's limit. Runs nothing when `local` equals `remote`; one run when either contains the
// other. Errors: the failing run's GitError (Cancelled when stopped), kUnsettledConflict.
[[nodiscard]] std::expected<Replayed, SyncError> replay_onto_remote(const Steps& steps,
                                                                    std::string_view branch,
                                                                    const std::string& local,
                                                                    const std::string& remote);

}  // namespace qel
