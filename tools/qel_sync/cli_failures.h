// What qel-sync says when a sync fails, and the exit status it ends with.
#pragma once

#include <string>
#include <string_view>

#include "cli.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_report.h"

namespace qel::cli {

// The exit status for a failed git run, another sync running or a refusal.
[[nodiscard]] ExitStatus exit_status_for(const SyncError& error) noexcept;

// "commit", "pull", "push", or "checking the working copy": the stage's words in a failure
// message.
[[nodiscard]] std::string_view stage_name(SyncStage stage) noexcept;

// One line (no prefix, no line break) saying why `what` ("push", "pull", "checking the working
// copy") failed with `error` and what to do about it. A Nonzero error quotes git's standard
// error shortened by one_line, and names a missing remote as such.
[[nodiscard]] std::string git_failure_message(std::string_view what, const SyncError& error);

// One line (no prefix, no line break) saying why the local changes could not be committed and
// what to do: for a Nonzero error git's text, with advice about the identity when git asked who
// the committer is, else about the commit hooks; other errors as git_failure_message.
[[nodiscard]] std::string commit_failure_message(const SyncError& error);

}  // namespace qel::cli
