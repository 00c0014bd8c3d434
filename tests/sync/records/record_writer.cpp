// A writer of records for the tests of writers in parallel processes: records <updates>
// failures and as many aborted rebases through the recording seam the sync operations use, on
// the record of the working copy <top> ("working-copy") or on the settings file's ("settings").
// The home directory comes from QEL_HOME. Exits 0 when done, 2 on a wrong command line.
//   record_writer <top> <updates> working-copy|settings
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/base/system/environment.h"
#include "common/sync/records/recording.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: record_writer <top> <updates> working-copy|settings\n", stderr);
    return 2;
  }
  const std::string_view count_text = argv[2];
  const std::string_view which = argv[3];
  int updates = 0;
  const auto [end, error] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), updates);
  if (error != std::errc() || end != count_text.data() + count_text.size() ||
      (which != "working-copy" && which != "settings")) {
    std::fputs("record_writer: bad arguments\n", stderr);
    return 2;
  }
  const std::filesystem::path top = qel::path_from_text(argv[1]);
  const qel::RecordTarget target{
      which == "settings" ? qel::SyncRecord::kSettings : qel::SyncRecord::kWorkingCopy, top,
      top / ".git"};
  const qel::GitResult failed =
      std::unexpected(qel::GitError{qel::GitError::Nonzero{"fatal: the remote hung up"}});
  for (int i = 0; i < updates; ++i) {
    qel::record_outcome_to(target, failed);
    qel::record_recovered_abort_to(target);
  }
  return 0;
}
