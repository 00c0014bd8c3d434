#include "common/sync/sync_commands.h"

namespace qel {

std::vector<std::string> push_command(std::string_view repo, std::string_view branch) {
  return {"-C", std::string(repo), "push", "origin", std::string(branch)};
}

std::vector<std::string> stash_command(std::string_view repo) {
  return {"-C", std::string(repo), "stash", "--include-untracked"};
}

std::vector<std::string> fetch_command(std::string_view repo, std::string_view branch) {
  return {"-C", std::string(repo), "fetch", "origin", std::string(branch)};
}

std::vector<std::string> rebase_command(std::string_view repo, std::string_view branch) {
  return {"-C", std::string(repo), "rebase", "-X", "theirs", "origin/" + std::string(branch)};
}

std::vector<std::string> rebase_abort_command(std::string_view repo) {
  return {"-C", std::string(repo), "rebase", "--abort"};
}

}  // namespace qel
