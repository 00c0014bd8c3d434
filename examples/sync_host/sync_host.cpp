// Syncs one branch of a working copy with its remote "origin" the way qel-sync sync does: pull,
// push, and once more when origin moved in between; then shows what the sync did and what the
// sync record says.
// Usage: sync_host <working copy> <branch>
#include <filesystem>
#include <iostream>
#include <string>

#include "qel/sync/sync.h"
#include "qel/sync_settings/settings_file.h"
#include "qel/version.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sync_host <working copy> <branch>\n";
    return 2;
  }
  const std::filesystem::path repo = argv[1];
  const std::string branch = argv[2];
  try {
    const auto synced = qel::sync_branch(repo, {.branch = branch});
    if (!synced) {
      std::cerr << "sync failed: " << synced.error() << '\n';
      return 1;
    }
    for (const qel::Settlement& settled : synced->settlements) {
      std::cerr << "settled " << settled.path << ": kept " << qel::to_string(settled.kept) << '\n';
    }
    const qel::SyncSettings record = qel::load_sync_settings();
    std::cout << "qel_sync " << QEL_SYNC_VERSION << ": " << branch << " is in sync ("
              << synced->commits_in << " in, " << synced->commits_out << " out; "
              << record.consecutive_failures << " failures in a row, settings in "
              << qel::settings_path().string() << ")\n";
    return record.consecutive_failures == 0 ? 0 : 1;
  } catch (const qel::FatalError& error) {  // no home directory for the settings file
    std::cerr << error.what() << '\n';
    return 1;
  }
}
