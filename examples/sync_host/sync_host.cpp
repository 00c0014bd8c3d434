// Brings one branch of a working copy up to date with its remote "origin", publishes its local
// commits, and shows what the sync record says afterwards.
// Usage: sync_host <working copy> <branch>
#include <filesystem>
#include <iostream>
#include <string>

#include "qel/sync/push_pull.h"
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
    if (auto pulled = qel::pull_branch(branch, repo); !pulled) {
      std::cerr << "pull failed: " << pulled.error() << '\n';
      return 1;
    }
    if (auto pushed = qel::push_branch(branch, repo); !pushed) {
      std::cerr << "push failed: " << pushed.error() << '\n';
      return 1;
    }
    const qel::SyncSettings record = qel::load_sync_settings();
    std::cout << "qel_sync " << QEL_SYNC_VERSION << ": " << branch << " is in sync ("
              << record.consecutive_failures << " failures in a row, settings in "
              << qel::settings_path().string() << ")\n";
    return record.consecutive_failures == 0 ? 0 : 1;
  } catch (const qel::FatalError& error) {  // no home directory for the settings file
    std::cerr << error.what() << '\n';
    return 1;
  }
}
