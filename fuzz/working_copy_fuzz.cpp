// Fuzzes the reader of a working copy's layout: the ".git" file, HEAD, "commondir", git's rebase
// state and the pull's own rebase mark, all text that anyone with write access to the working
// copy may have written. The input is split at 0x01 bytes into those files' contents, which are
// laid out in a scratch working copy. Nothing may crash, no read may exceed its bound, and
// what the pure readers accept must hold up to their own rules.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text/utf8.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/working_copy/layout.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() < 5) {
    const std::size_t at = input.find('\x01');
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) {
      input = {};
      break;
    }
    input.remove_prefix(at + 1);
  }
  parts.push_back(input);
  parts.resize(6);
  return parts;
}

// A scratch working copy "work" whose ".git" file names the git directory "gd" beside it,
// removed when the fuzzer exits.
struct Scratch {
  fs::path dir;
  Scratch() : dir(fs::temp_directory_path() / ("qel-fuzz-" + std::to_string(::getpid()))) {
    // git is never started: a HEAD naming the reftable placeholder finds no git on this PATH.
    ::setenv("PATH", "/nonexistent", 1);
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "gd" / "rebase-merge");
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(dir, error);
  }
};

const fs::path& scratch() {
  static const Scratch made;
  return made.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> part = split(input);

  for (const std::string& path : qel::gitdir_paths(part[0])) {
    check(!path.empty(), "a gitdir path is empty");
    check(qel::is_valid_utf8(path), "a gitdir path is not UTF-8");
  }
  if (const auto head = qel::parse_head(part[1])) {
    check(!head->name.empty(), "a HEAD names an empty ref");
  }
  if (const auto mark = qel::parse_own_rebase_mark(part[5])) {
    check(qel::parse_own_rebase_mark(qel::own_rebase_mark_text(*mark)) == mark,
          "a mark does not read back as written");
  }

  const fs::path& dir = scratch();
  const fs::path repo = dir / "work";
  const fs::path git_dir = dir / "gd";
  // A relative "gitdir:" line is taken from the working copy: "../gd" reaches the git directory.
  write(repo / ".git", part[0]);
  write(git_dir / "HEAD", part[1]);
  write(git_dir / "commondir", part[2]);
  write(git_dir / "rebase-merge" / "head-name", part[3]);
  write(git_dir / "rebase-merge" / "orig-head", part[4]);
  write(git_dir / std::string(qel::kOwnRebaseMark), part[5]);

  if (const auto layout = qel::read_layout(repo)) {
    qel::SyncOptions options;
    options.limits.branch_check = std::chrono::seconds{5};
    static_cast<void>(qel::read_head(*layout, qel::Steps(options, repo)));
    static_cast<void>(qel::operations_in_progress(layout->git_dir));
    if (const auto rebase = qel::read_rebase_state(layout->git_dir)) {
      static_cast<void>(qel::is_own_rebase(layout->git_dir, *rebase));
    }
  }
  return 0;
}
