// Entry points for tests only; hosts never call them. They change process-wide settings, so
// callers hold the tests' serial lock while they do.
#pragma once

namespace qel::test_hooks {

// Turns the unnamed temporary files of Linux on or off (on until changed), so that the named
// temporary files of filesystems without them are tested too. Returns the previous setting.
bool set_unnamed_temp_files(bool enabled) noexcept;

}  // namespace qel::test_hooks
