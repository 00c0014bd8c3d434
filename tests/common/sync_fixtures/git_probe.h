// Whether a usable git client is on the executable search path.
#pragma once

namespace qel::test {

// Starts "git --version" (search path; standard input inherited, both outputs to the null
// device) and waits for it without a limit. True only when it started and exited with status 0;
// every start error and every other status gives false.
[[nodiscard]] bool git_available();

}  // namespace qel::test
