// What a pull leaves in a working copy when its host dies right after its rebase stopped on a
// conflict, built without a pull (and without a filter driver, so that it runs under wine with
// the Windows git kit): the remote-tracking branch fetched, the pull's mark written as the pull
// writes it, and git's rebase, stopped.
#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

// In the clone `dir` of branch `branch`: fetches, marks and runs the pull's rebase with plain
// git. Ends the test (fail_test) when the rebase does not stop. Returns the git directory.
std::filesystem::path leave_pull_rebase_stopped(const std::filesystem::path& dir,
                                                const std::string& branch);

}  // namespace qel::test
