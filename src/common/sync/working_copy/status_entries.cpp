#include "common/sync/working_copy/status_entries.h"

namespace qel {

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find('\0');
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(end + 1);
  }
}

std::vector<StatusEntry> read_status_entries(std::string_view porcelain_z) {
  std::vector<StatusEntry> entries;
  const std::vector<std::string_view> fields = split_nul(porcelain_z);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.size() < 4) {
      continue;
    }
    StatusEntry entry{.x = field[0], .y = field[1], .path = field.substr(3)};
    // Either column may say so: the index's for a staged rename, the working tree's for one
    // git found between an intent-to-add path and a deleted one.
    if (entry.x == 'R' || entry.x == 'C' || entry.y == 'R' || entry.y == 'C') {
      if (++i < fields.size()) {
        entry.original = fields[i];
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

LocalChanges read_local_changes(std::string_view porcelain_z) {
  LocalChanges changes;
  for (const StatusEntry& entry : read_status_entries(porcelain_z)) {
    changes.any = true;
    changes.untracked = changes.untracked || entry.untracked();
    changes.unmerged = changes.unmerged || entry.unmerged();
  }
  return changes;
}

}  // namespace qel
