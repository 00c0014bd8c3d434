// Commits made of a list of changes, and the files of a working tree as text: what the
// conflict tests arrange and compare.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

// One change of a commit: write a file (parents made), remove a path, move a path, or make a
// symbolic link.
struct Op {
  enum class Kind { kWrite, kRemove, kMove, kLink };
  Kind kind;
  std::string path;
  std::string text;  // the content, the destination or the link's target
};

[[nodiscard]] Op put_file(std::string path, std::string text);
[[nodiscard]] Op delete_path(std::string path);
[[nodiscard]] Op rename_path(std::string from, std::string to);
// (The Windows git kit makes no symbolic links.)
[[nodiscard]] Op symlink_to(std::string path, std::string target);

// Makes the changes `ops` in the working copy `dir` and commits them all with `message` (and
// the author date `date`, when given). Fails the test when git does.
void commit(const std::filesystem::path& dir, const std::vector<Op>& ops,
            const std::string& message, const std::string& date = {});

// Every file of a working tree but ".git" and the fixtures' base.txt, with its content ("->
// <target>" for a symbolic link), in path order.
using Tree = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] Tree tree_of(const std::filesystem::path& dir);

}  // namespace qel::test
