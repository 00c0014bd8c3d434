/*
 * Turns lists of changes into commits and working trees into sorted lists that tests can compare.
 * The builders only fill in an Op; nothing touches the disk until commit() applies the list in
 * order, partly through the file system and partly through git, then stages everything and commits
 * once. tree_of() reads the result back from disk, not from git, so it also shows uncommitted
 * files.
 */
#include "support/tree_ops.h"

#include <algorithm>
#include <utility>

#include "common/base/system/environment.h"
#include "support/git_fixtures.h"
#include "support/test_files.h"

namespace qel::test {

namespace fs = std::filesystem;

Op put_file(std::string path, std::string text) {
  return {Op::Kind::kWrite, std::move(path), std::move(text)};
}

Op delete_path(std::string path) {
  return {Op::Kind::kRemove, std::move(path), {}};
}

Op rename_path(std::string from, std::string to) {
  return {Op::Kind::kMove, std::move(from), std::move(to)};
}

Op symlink_to(std::string path, std::string target) {
  return {Op::Kind::kLink, std::move(path), std::move(target)};
}

void commit(const fs::path& dir, const std::vector<Op>& ops, const std::string& message,
            const std::string& date) {
  // Writes and links stay unstaged until the `add --all` below, while `git rm` and `git mv` need
  // tracked paths: a file put by one op cannot be removed or moved by a later op of the same list.
  for (const Op& op : ops) {
    const fs::path path = dir / path_from_text(op.path);
    switch (op.kind) {
      case Op::Kind::kWrite:
        fs::create_directories(path.parent_path());
        write_bytes(path, op.text);
        break;
      case Op::Kind::kRemove:
        git_ok(dir, {"rm", "-q", "-r", "--", op.path});
        break;
      case Op::Kind::kMove:
        git_ok(dir, {"mv", "--", op.path, op.text});
        break;
      case Op::Kind::kLink:
        fs::create_symlink(path_from_text(op.text), path);
        break;
    }
  }
  git_ok(dir, {"add", "--all"});
  if (date.empty()) {
    git_ok(dir, {"commit", "-q", "-m", message});
  } else {
    git_ok(dir, {"commit", "-q", "--date=" + date, "-m", message});
  }
}

Tree tree_of(const fs::path& dir) {
  Tree tree;
  // Directories get no entry of their own, so an empty one leaves no trace.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string path = path_to_text_lossy(it->path().lexically_relative(dir));
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path == ".git") {
      it.disable_recursion_pending();
    } else if (it->is_symlink()) {
      // Tested before is_regular_file(), which follows links and would record a link to a file as
      // that file's content.
      tree.emplace_back(path, "-> " + path_to_text_lossy(fs::read_symlink(it->path())));
    } else if (it->is_regular_file() && path != "base.txt") {
      tree.emplace_back(path, read_bytes(it->path()));
    }
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

}  // namespace qel::test
