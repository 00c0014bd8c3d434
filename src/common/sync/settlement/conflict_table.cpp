#include "common/sync/settlement/conflict_table.h"

#include <optional>
#include <set>
#include <utility>

namespace qel {
namespace {

// A settlement after which no text left the tree: one side's version stands where the other
// side had none.
Settlement nothing_left(const std::string& path, std::string_view kind, SettledSide kept) {
  return Settlement{path, std::string(kind), kept, {}, {}};
}

// When git could not keep two versions at one path (a file against a directory, or against a
// symbolic link), it moved one of them to "<path>~<side>": "~<remote label>" (and "_<n>" when
// that was taken) for the side the merge builds on, "~<commit>" or "~<abbreviated commit>
// (<subject>)" for the commit it replays. Returns <path> for such a name when that path is in the
// conflict too, or is a directory in the working tree.
std::optional<std::string> moved_from(std::string_view path, bool remote_side,
                                      std::string_view remote_label, std::string_view replayed,
                                      const std::function<bool(std::string_view)>& is_original) {
  for (std::size_t tilde = path.rfind('~'); tilde != std::string_view::npos && tilde > 0;
       tilde = path.rfind('~', tilde - 1)) {
    const std::string_view label = path.substr(tilde + 1);
    bool fits = false;
    if (remote_side) {
      std::string_view rest = label;
      if (rest.starts_with(remote_label)) {
        rest.remove_prefix(remote_label.size());
        fits = rest.empty() || (rest.size() > 1 && rest[0] == '_' &&
                                rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
      }
    } else {
      const std::size_t hex = std::min(label.find_first_not_of("0123456789abcdef"), label.size());
      fits = hex >= 4 && replayed.starts_with(label.substr(0, hex)) &&
             (hex == label.size() || label[hex] == ' ' || label[hex] == '_');
    }
    const std::string_view original = path.substr(0, tilde);
    if (fits && is_original(original)) {
      return std::string(original);
    }
  }
  return std::nullopt;
}

}  // namespace

Plan plan_settlement(const std::vector<Unmerged>& entries, const ConflictSides& sides,
                     const std::function<bool(std::string_view)>& is_directory) {
  const std::string& head = sides.head;
  const std::string& replayed = sides.replayed;
  std::set<std::string_view> paths;
  bool both_moved_away = false;
  for (const Unmerged& entry : entries) {
    paths.insert(entry.path);
    both_moved_away = both_moved_away || entry.xy == "DD";
  }
  const auto is_original = [&](std::string_view path) {
    return paths.contains(path) || is_directory(path);
  };
  const auto other = [&](std::string path, std::string_view kind) {
    return Settlement{path, std::string(kind), SettledSide::kLocal, head, path};
  };
  const auto put = [](const Unmerged& entry, int stage, std::string path) {
    const auto index = static_cast<std::size_t>(stage - 1);
    return Put{entry.mode[index], entry.id[index], std::move(path)};
  };

  Plan plan;
  // A path git moved a version away from is settled with that version.
  std::set<std::string> taken;
  for (const Unmerged& entry : entries) {
    if (entry.xy == "AU") {
      if (auto original = moved_from(entry.path, true, sides.remote_label, replayed, is_original)) {
        // The remote's version was moved away from a local directory or local entry, which stays.
        plan.remove.push_back(entry.path);
        taken.insert(entry.path);
        plan.settlements.push_back(
            other(*original, paths.contains(*original) ? kKindDistinctTypes : kKindFileDirectory));
        if (paths.contains(*original)) {
          for (const Unmerged& held : entries) {
            if (held.path == *original && held.has(3)) {
              plan.put.push_back(put(held, 3, held.path));
            }
          }
          taken.insert(*original);
        }
      }
    } else if (entry.xy == "UA") {
      if (auto original =
              moved_from(entry.path, false, sides.remote_label, replayed, is_original)) {
        // The local version was moved away from the remote's directory or entry: it goes back.
        plan.remove.push_back(entry.path);
        taken.insert(entry.path);
        if (!paths.contains(*original)) {
          plan.remove.push_back(*original);  // the remote's directory
        }
        plan.put.push_back(put(entry, 3, *original));
        plan.settlements.push_back(
            other(*original, paths.contains(*original) ? kKindDistinctTypes : kKindFileDirectory));
        taken.insert(*original);
      }
    }
  }
  for (const Unmerged& entry : entries) {
    if (taken.contains(entry.path)) {
      continue;
    }
    const std::string& path = entry.path;
    if (entry.xy == "DD") {
      plan.remove.push_back(path);
    } else if (entry.xy == "DU") {
      plan.put.push_back(put(entry, 3, path));
      plan.settlements.push_back(nothing_left(path, kKindModifyDelete, SettledSide::kLocal));
    } else if (entry.xy == "UD") {
      plan.put.push_back(put(entry, 2, path));
      plan.settlements.push_back(nothing_left(path, kKindDeleteModify, SettledSide::kRemote));
    } else if (entry.xy == "UU" || entry.xy == "AA") {
      plan.put.push_back(put(entry, 3, path));
      plan.settlements.push_back(other(path, entry.xy == "UU" ? kKindContent : kKindAddAdd));
    } else if (entry.xy == "AU" || entry.xy == "UA") {
      const bool local = entry.xy == "UA";
      plan.put.push_back(put(entry, local ? 3 : 2, path));
      plan.settlements.push_back(
          both_moved_away ? nothing_left(path, kKindRenameRename, SettledSide::kBoth)
                          : nothing_left(path, kKindFileLocation,
                                         local ? SettledSide::kLocal : SettledSide::kRemote));
    } else {
      plan.unsettled.push_back(path);
    }
  }
  return plan;
}

std::string unmerged_letters(bool ancestor, bool remote, bool local) {
  if (remote && local) {
    return ancestor ? "UU" : "AA";
  }
  if (remote) {
    return ancestor ? "UD" : "AU";
  }
  if (local) {
    return ancestor ? "DU" : "UA";
  }
  return "DD";
}

}  // namespace qel
