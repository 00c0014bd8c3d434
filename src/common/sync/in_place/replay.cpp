/*
 * Rebuilds a branch's local commits on top of origin's tip inside git's object store, so that the
 * working tree, the index and the refs stay untouched until the caller moves them. Replayer::run
 * finds the commits origin lacks, merges them one at a time onto a growing tip with merge-tree,
 * and writes a new commit for each result. A merge with conflicts goes through settle, which picks
 * a version for each path, names conflict copies where the rules keep both sides, and has
 * edit_tree build the final tree in a temporary index. The parsers near the top turn git's raw
 * output into structures and answer bad_output when its shape is not the expected one. Settings,
 * the attributes file and the naming of copies are state of one Replayer and must be set before
 * settle or a merge uses them.
 */
#include "common/sync/in_place/replay.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/settlement/conflict_copies.h"
#include "common/sync/settlement/conflict_table.h"
#include "common/sync/working_copy/status_entries.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Refusal = SyncError::Refusal;

// A directory of this process's own under the system's temporary directory, for a temporary
// index and the three versions of a file being merged; removed with everything in it when it
// goes. A replay killed meanwhile leaves it there, outside the working copy.
class ScratchDir {
 public:
  // Draws random names until one can be created, at most 16 times, and then reports file_exists. A
  // directory that already stands there is not adopted, because the destructor deletes the whole
  // directory.
  static std::expected<ScratchDir, GitError> make() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) {
      return std::unexpected(GitError{GitError::Io{error}});
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path path =
          base / ("qel-sync-replay-" + std::to_string(random()) + std::to_string(random()));
      // create_directory returns false without an error when the directory exists already; that
      // case falls through to the next attempt, while a real error ends the loop at once.
      if (fs::create_directory(path, error)) {
        return ScratchDir(path);
      }
      if (error) {
        return std::unexpected(GitError{GitError::Io{error}});
      }
    }
    return std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::file_exists)}});
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove. A
  // plain move would not promise an empty path, and the directory could then be deleted while its
  // new owner still uses it.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removal is best effort: a destructor has nobody to report to, so the error code is dropped.
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }

  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::expected<void, GitError> write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is tested after close, so a failed open, a short write and a failed final flush all
  // end here as one io_error.
  if (!out) {
    return std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::io_error)}});
  }
  return {};
}

GitError bad_output() {
  return GitError{GitError::Io{std::make_error_code(std::errc::bad_message)}};
}

// What a commit object says that a replay needs.
struct CommitInfo {
  std::string tree;
  std::string author_name;
  std::string author_email;
  std::string author_date;  // "<seconds> <zone>"
  std::string encoding;
  std::string message;  // everything after the header, as stored
};

// The header and message of a raw commit object.
std::optional<CommitInfo> parse_commit(std::string_view raw) {
  CommitInfo info;
  // The first blank line ends the header. Without one the whole object is header and the message
  // is empty.
  const std::size_t body = raw.find("\n\n");
  std::string_view header = raw.substr(0, body);
  info.message = body == std::string_view::npos ? std::string() : std::string(raw.substr(body + 2));
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    const std::string_view line = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    // Continuation lines of a multi-line header, such as a signature, start with a space in git's
    // format, so they cannot be taken for one of these keys. Other headers, parents among them,
    // are passed over.
    if (line.starts_with("tree ")) {
      info.tree = std::string(line.substr(5));
    } else if (line.starts_with("encoding ")) {
      info.encoding = std::string(line.substr(9));
    } else if (line.starts_with("author ")) {
      const std::string_view ident = line.substr(7);
      // For the ident "dev <dev> 100 +0200", open is 3 and close is 8: the name is the 3
      // characters before open, the email the 8 - 3 - 2 = 3 characters from 5, and the date "100
      // +0200" starts at 10. The search for "> " begins at open, so the same characters earlier in
      // the line do not confuse it.
      const std::size_t open = ident.find(" <");
      const std::size_t close = ident.find("> ", open == std::string_view::npos ? 0 : open);
      if (open == std::string_view::npos || close == std::string_view::npos) {
        return std::nullopt;
      }
      info.author_name = std::string(ident.substr(0, open));
      info.author_email = std::string(ident.substr(open + 2, close - open - 2));
      info.author_date = std::string(ident.substr(close + 2));
    }
  }
  if (info.tree.empty()) {
    return std::nullopt;
  }
  return info;
}

// `git cat-file --batch` output: "<id> <type> <size>\n<bytes>\n" per object asked for, or
// "<name> missing\n".
std::expected<std::map<std::string, std::string>, GitError> parse_batch(std::string_view out) {
  // Objects are cut out by their announced size and not by line ends, so content may hold newlines
  // or NUL bytes. From "abc blob 3\nx\ny\n" the header gives size 3, the content is "x\ny", and 4
  // bytes are dropped to pass the closing newline too.
  std::map<std::string, std::string> objects;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    if (end == std::string_view::npos) {
      return std::unexpected(bad_output());
    }
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 1);
    // An object git does not have is left out of the map, not reported as an error; whoever looks
    // an id up has to handle its absence.
    if (line.ends_with(" missing") || line.ends_with(" ambiguous")) {
      continue;
    }
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    // A header needs two separate spaces, one after the id and one before the size. With a single
    // space, first and last are the same position.
    if (first == std::string_view::npos || last == first) {
      return std::unexpected(bad_output());
    }
    std::size_t size = 0;
    for (const char c : line.substr(last + 1)) {
      if (c < '0' || c > '9') {
        return std::unexpected(bad_output());
      }
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    if (out.size() < size + 1) {
      return std::unexpected(bad_output());
    }
    // An id asked for twice comes back twice; emplace keeps the first, which is the same content.
    objects.emplace(std::string(line.substr(0, first)), std::string(out.substr(0, size)));
    out.remove_prefix(size + 1);
  }
  return objects;
}

// One merge's result from `git merge-tree --write-tree -z --stdin`.
struct MergeResult {
  bool clean = false;
  std::string tree;
  std::vector<Unmerged> entries;
  std::set<std::string> binary;       // paths git reported as binary conflicts
  std::set<std::string> add_add;      // content conflicts of paths both sides added
  std::set<std::string> directories;  // directories a file was moved away from
};

std::expected<MergeResult, GitError> parse_merge(std::string_view out) {
  const std::vector<std::string_view> part = split_nul(out);
  MergeResult result;
  // The first part is the merge's status, "1" for clean and "0" for conflicts, and the second is
  // the tree git wrote. Git writes a tree in both cases; with conflicts it is the starting point
  // that edit_tree corrects.
  if (part.size() < 2 || (part[0] != "0" && part[0] != "1")) {
    return std::unexpected(bad_output());
  }
  result.clean = part[0] == "1";
  result.tree = std::string(part[1]);
  // Git lists a conflicted path once per stage, so up to three lines are gathered into one entry
  // here. The map also puts the entries in path order.
  std::map<std::string, Unmerged> by_path;
  std::size_t i = 2;
  if (!result.clean) {
    // "<mode> <id> <stage>\t<path>" until an empty part.
    for (; i < part.size() && !part[i].empty(); ++i) {
      const std::string_view entry = part[i];
      const std::size_t tab = entry.find('\t');
      // The stage is the single character before the tab, with a space before it. In "100644 abc
      // 2\tnotes.md" the tab is at 12, the stage at 11 and the first space at 6, so the id is the
      // 12 - 2 - 6 - 1 = 3 characters from 7.
      if (tab == std::string_view::npos || tab < 5 || entry[tab - 2] != ' ') {
        return std::unexpected(bad_output());
      }
      const int stage = entry[tab - 1] - '0';
      const std::size_t space = entry.find(' ');
      if (stage < 1 || stage > 3 || space == std::string_view::npos) {
        return std::unexpected(bad_output());
      }
      const std::string path(entry.substr(tab + 1));
      Unmerged& unmerged = by_path[path];
      if (unmerged.path.empty()) {
        unmerged.path = path;
        // A stage git does not list keeps this mode and an empty id.
        unmerged.mode = {"000000", "000000", "000000"};
      }
      const auto index = static_cast<std::size_t>(stage - 1);
      unmerged.mode[index] = std::string(entry.substr(0, space));
      unmerged.id[index] = std::string(entry.substr(space + 1, tab - 2 - space - 1));
    }
    // Steps over the empty part that ends the entries, to the first message.
    ++i;
    // The messages: "<count>", that many paths, the type and the text; then an empty part.
    while (i < part.size() && !part[i].empty()) {
      std::size_t count = 0;
      for (const char c : part[i]) {
        // Stopping once count exceeds the number of parts keeps the multiplication from
        // overflowing on a long run of digits; the check after the loop then tests the final
        // value.
        if (c < '0' || c > '9' || count > part.size()) {
          return std::unexpected(bad_output());
        }
        count = count * 10 + static_cast<std::size_t>(c - '0');
      }
      // The type and the text stand after the count and its paths, so the last index needed is i +
      // count + 2. With a count of 1 the path is at i + 1, the type at i + 2, the text at i + 3,
      // and the next message at i + 4.
      if (count == 0 || i + count + 2 >= part.size()) {
        return std::unexpected(bad_output());
      }
      const std::string_view type = part[i + count + 1];
      const std::string_view message = part[i + count + 2];
      if (type == "CONFLICT (binary)") {
        result.binary.emplace(part[i + 1]);
      } else if (type == "CONFLICT (contents)" && message.starts_with("CONFLICT (add/add)")) {
        result.add_add.emplace(part[i + 1]);
      } else if (type == "CONFLICT (file/directory)") {
        // This message can name several paths and does not say which is the directory, so they are
        // all collected; those that turn out to be conflicted entries are taken out again below.
        for (std::size_t p = 1; p <= count; ++p) {
          result.directories.emplace(part[i + p]);
        }
      }
      i += count + 3;
    }
  }
  for (auto& [path, unmerged] : by_path) {
    // The two letters follow from which stages are present. settle sorts by them: "UU" and "AA" go
    // to the text merge, the rest to plan_settlement.
    unmerged.xy = unmerged_letters(unmerged.has(1), unmerged.has(2), unmerged.has(3));
    result.entries.push_back(std::move(unmerged));
  }
  // A directory git moved a file away from is in the tree, not among the entries.
  for (const Unmerged& entry : result.entries) {
    result.directories.erase(entry.path);
  }
  return result;
}

// ---- Both sides' text in view -------------------------------------------------------------

// Whether `path` is a note, whose copies keep its extension.
bool is_note(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return is_note_name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

// What a line merge can break: never merged by lines, whatever git's text merge would say
// (git's own `binary` and `-merge` attributes, and a repository's, come on top of these).
constexpr std::string_view kStructuredAttributes =
    "*.json -merge\n*.jsonc -merge\n*.json5 -merge\n*.ipynb -merge\n*.yaml -merge\n"
    "*.yml -merge\n*.toml -merge\n*.xml -merge\n*.svg -merge\n*.plist -merge\n*.csproj -merge\n"
    "*.lock -merge\n*.lockb -merge\ngo.sum -merge\n";

// Matches the last component of the path against the same list that is written to the attributes
// file, so both agree on what is structured. "cfg/app.json" becomes "app.json" and matches
// "*.json" by its suffix, while a pattern without a star, such as "go.sum", has to equal the name.
bool is_structured(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  for (std::string_view rest = kStructuredAttributes; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view pattern = rest.substr(0, rest.find(' '));
    // Relies on each line of the list ending in a newline. On a last line without one, end + 1
    // would wrap round to 0, nothing would be removed and the loop would not end.
    rest.remove_prefix(end + 1);
    if (pattern.starts_with('*') ? name.ends_with(pattern.substr(1)) : name == pattern) {
      return true;
    }
  }
  return false;
}

// The two texts of a line merge in which both sides' insertions at one place are all kept
// (origin's lines first, a line both inserted once) and each true conflict takes one side:
// `file` the local one, `copy` origin's. `conflicts` counts the true conflicts.
struct KeptBoth {
  std::string file;
  std::string copy;
  int conflicts = 0;
};

// Both the option given to git merge-file and the marker strings of keep_both_lines are made from
// this, so the two cannot drift apart. Conflict markers of git's usual 7 characters inside a file
// stay ordinary text at this length.
constexpr std::size_t kMarkerSize = 32;

// Reads `git merge-file --zdiff3 --marker-size=32` output of origin's version (first), the base
// and the local version.
KeptBoth keep_both_lines(std::string_view merged) {
  // The sections come in this order because merge_file passes origin's version as the current file
  // and the local one as the other.
  enum class In { kCommon, kRemote, kBase, kLocal };
  const std::string open(kMarkerSize, '<');
  const std::string base_mark(kMarkerSize, '|');
  const std::string middle(kMarkerSize, '=');
  const std::string close(kMarkerSize, '>');
  KeptBoth kept;
  In in = In::kCommon;
  std::vector<std::string_view> remote;
  std::vector<std::string_view> local;
  // Stays true when a hunk's base section has no lines, which means both sides inserted text at
  // one place and neither replaced anything. flush decides by it between keeping both and counting
  // a conflict.
  bool base_empty = true;
  const auto ended = [](std::string_view line) {
    // A file's last line may lack its newline; it is added here so that the line does not run into
    // the other side's first one.
    return line.ends_with('\n') ? std::string(line) : std::string(line) + "\n";
  };
  const auto flush = [&] {
    if (base_empty) {
      // A working copy of origin's lines, from which a match is struck off when it is used. With
      // origin's a, b and local b, b, c the result is a, b, b, c: the first local b is paired with
      // origin's, the second has no partner left and is kept.
      std::vector<std::string_view> left = remote;
      std::string both;
      for (const std::string_view line : remote) {
        both += ended(line);
      }
      for (const std::string_view line : local) {
        const auto same = std::ranges::find(left, line);
        if (same != left.end()) {
          left.erase(same);  // inserted alike on both sides: once
        } else {
          both += ended(line);
        }
      }
      kept.file += both;
      kept.copy += both;
    } else {
      // The base had lines here, so both sides changed or removed the same text. The file and the
      // copy part ways for this hunk only; elsewhere they receive the same lines.
      ++kept.conflicts;
      for (const std::string_view line : local) {
        kept.file += line;
      }
      for (const std::string_view line : remote) {
        kept.copy += line;
      }
    }
    remote.clear();
    local.clear();
    base_empty = true;
  };
  while (!merged.empty()) {
    const std::size_t end = merged.find('\n');
    // The line keeps its newline, so text outside insertions is copied byte for byte, including a
    // last line without one.
    const std::string_view line =
        merged.substr(0, end == std::string_view::npos ? merged.size() : end + 1);
    merged.remove_prefix(line.size());
    const auto marks = [&](const std::string& mark) {
      // A marker is exactly 32 characters followed by a space, a line end or the end of the text;
      // a row of 33 does not count.
      return line.starts_with(mark) && (line.size() == mark.size() || line[mark.size()] == ' ' ||
                                        line[mark.size()] == '\n' || line[mark.size()] == '\r');
    };
    // A marker is accepted only in the section where it can follow. A row of 32 equals signs in
    // common text, say under a heading, therefore stays text.
    if (in == In::kCommon && marks(open)) {
      in = In::kRemote;
    } else if (in == In::kRemote && marks(base_mark)) {
      in = In::kBase;
    } else if ((in == In::kRemote || in == In::kBase) && marks(middle)) {
      in = In::kLocal;
    } else if (in == In::kLocal && marks(close)) {
      flush();
      in = In::kCommon;
    } else if (in == In::kCommon) {
      kept.file += line;
      kept.copy += line;
    } else if (in == In::kRemote) {
      remote.push_back(line);
    } else if (in == In::kBase) {
      base_empty = false;
    } else {
      local.push_back(line);
    }
  }
  return kept;
}

// Holds one replay. run fills in the naming fields and, through read_settings, the attributes
// file; settle and the merges read them later, so an object serves a single run.
class Replayer {
 public:
  // Keeps a reference and a view, not copies: the steps and the branch name have to outlive the
  // object.
  Replayer(const Steps& steps, std::string_view branch) : steps_(steps), branch_(branch) {}

  // Returns the commit the branch should move to and the conflicts settled on the way. A result
  // equal to `local` means there is nothing to bring in, which pull_in_place takes as its signal
  // to skip the move.
  std::expected<Replayed, SyncError> run(const std::string& local, const std::string& remote) {
    Replayed replayed{local, {}};
    if (local == remote) {
      return replayed;
    }
    std::vector<std::string> fork_args = {"merge-base", "--fork-point",
                                          "refs/remotes/origin/" + std::string(branch_), local};
    const GitResult fork = git("replay", std::move(fork_args));
    // merge-base exits nonzero when it finds no fork point. That is an answer, not a failure: the
    // replay goes on without the bound, and other errors end it.
    if (!fork && !std::holds_alternative<GitError::Nonzero>(fork.error().kind)) {
      return std::unexpected(fork.error());
    }
    if (fork && *fork == remote) {
      return replayed;  // origin's tip is in the branch already
    }
    if (fork && *fork == local) {
      replayed.commit = remote;  // no local commit since the fork
      return replayed;
    }
    // The right side of remote...local is what origin lacks, and --cherry-pick also drops commits
    // whose same patch origin already has. Merge commits are skipped, so a listed commit has at
    // most one parent, and --reverse puts parents ahead of their children, which the loop below
    // depends on.
    std::vector<std::string> list = {"rev-list",    "--reverse",           "--topo-order",
                                     "--no-merges", "--right-only",        "--cherry-pick",
                                     "--parents",   remote + "..." + local};
    if (fork) {
      // Excludes whatever was reachable at the fork point. If origin has since rewritten its
      // history, the commits it dropped are not brought back as if they were local work.
      list.push_back("^" + *fork);
    }
    const GitResult listed = git("replay", std::move(list));
    if (!listed) {
      return std::unexpected(listed.error());
    }
    struct ToReplay {
      std::string id;
      std::string parent;  // empty for a root commit
    };
    std::vector<ToReplay> commits;
    for (std::string_view rest = *listed; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t space = line.find(' ');
      // A line is "<id> <parent>", or the id alone for a root commit, whose parent then stays
      // empty.
      commits.push_back(
          {std::string(line.substr(0, space)),
           space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1))});
    }
    // From here the result starts at origin's tip. If no commit is left to replay, because each
    // was a merge or is in origin already, the branch simply takes that tip.
    replayed.commit = remote;
    if (commits.empty()) {
      return replayed;
    }

    // The commits to replay, their parents and origin's tip, in one read.
    std::string wanted = remote + "\n";
    // A commit's parent is often the commit before it in the list, so ids repeat in the request;
    // parse_batch copes with that.
    for (const ToReplay& commit : commits) {
      wanted += commit.id + "\n";
      if (!commit.parent.empty()) {
        wanted += commit.parent + "\n";
      }
    }
    auto objects = read_objects(wanted);
    if (!objects) {
      return std::unexpected(std::move(objects).error());
    }
    // Gives nothing both for an object git did not return and for one that does not parse; the
    // callers that need the commit treat the two alike.
    const auto info = [&](const std::string& id) -> std::optional<CommitInfo> {
      const auto found = objects->find(id);
      return found == objects->end() ? std::nullopt : parse_commit(found->second);
    };
    const std::optional<CommitInfo> remote_info = info(remote);
    if (!remote_info) {
      return std::unexpected(bad_output());
    }
    std::string tip = remote;
    std::string tip_tree = remote_info->tree;
    // Copies are named after origin's tip, from the first line of its message and its author, and
    // not after the commit being replayed. Copies of one sync therefore share a side and a time.
    naming_side_ = other_side_of(remote_info->message.substr(0, remote_info->message.find('\n')),
                                 remote_info->author_name);
    // strtoll stops at the space before the zone: "100 +0200" gives 100.
    naming_seconds_ = std::strtoll(remote_info->author_date.c_str(), nullptr, 10);
    // Empty until a commit really has to be rewritten, so the settings are read once at most and
    // not at all when each commit is kept as it is.
    std::optional<bool> sign;
    for (const ToReplay& commit : commits) {
      const std::optional<CommitInfo> own = info(commit.id);
      if (!own) {
        return std::unexpected(bad_output());
      }
      if (commit.parent == tip) {
        // The commit keeps its id, and a child of it then meets the same test and is kept as well.
        tip = commit.id;  // nothing changed beneath it
        tip_tree = own->tree;
        continue;
      }
      if (!sign) {
        auto configured = read_settings();
        if (!configured) {
          return std::unexpected(std::move(configured).error());
        }
        sign = *configured;
      }
      std::string base_label = tip;
      std::vector<std::string> merge;
      // Set by read_settings for keep-both settlement only. The option has to come before the
      // subcommand, so it opens the argument list.
      if (attributes_) {
        merge = {"-c",
                 "core.attributesFile=" + path_to_text_lossy(attributes_->path() / "attributes")};
      }
      merge.insert(merge.end(), {"merge-tree", "--write-tree", "-z", "--stdin"});
      if (commit.parent.empty()) {
        // A root commit shares no history with the tip, and git refuses such a merge without this
        // option.
        merge.push_back("--allow-unrelated-histories");
      } else {
        // A commit with the tip's tree whose parent is the replayed commit's: the merge base of
        // the two is that parent, as a cherry-pick takes it (git 2.39's merge-tree takes no
        // base of its own).
        GitResult based =
            git("replay", {"commit-tree", tip_tree, "-p", commit.parent, "-m", "replay base"});
        if (!based) {
          return std::unexpected(based.error());
        }
        base_label = *based;
      }
      // With parent P, replayed commit C and tip T, this merges T's tree with C over P, which
      // gives T plus the change from P to C. The order on the input line fixes the stages used
      // everywhere below: stage 2 is the tip's side, with origin's changes, and stage 3 the local
      // commit.
      auto merged = bytes("replay", std::move(merge), base_label + " " + commit.id + "\n");
      if (!merged) {
        return std::unexpected(std::move(merged).error());
      }
      // With --stdin git exits 0 for conflicts too, so a nonzero status means the merge could not
      // be done; conflicts show in the first part of the output.
      if (merged->exit_status != 0) {
        return std::unexpected(
            GitError{GitError::Nonzero{decode_utf8_lossy(merged->stderr_bytes)}});
      }
      auto result = parse_merge(merged->stdout_bytes);
      if (!result) {
        return std::unexpected(std::move(result).error());
      }
      std::string tree = result->tree;
      if (!result->clean) {
        // `tip` is the side merged against and may already hold replayed commits, whereas `remote`
        // stays origin's own commit, the one a settlement refers to.
        auto settled = settle(*result, ConflictSides{tip, commit.id, base_label}, remote,
                              replayed.settlements);
        if (!settled) {
          return std::unexpected(std::move(settled).error());
        }
        tree = std::move(*settled);
      }
      const std::optional<CommitInfo> parent =
          commit.parent.empty() ? std::nullopt : info(commit.parent);
      // A commit that was empty from the start is replayed as an empty commit; one that becomes
      // empty because the tip already has its change is dropped below. A root commit does not
      // count as empty here.
      const bool was_empty = parent && parent->tree == own->tree;
      if (tree == tip_tree && !was_empty) {
        continue;  // its change is in the tip already
      }
      auto made = write_commit(tree, tip, *own, *sign);
      if (!made) {
        return std::unexpected(std::move(made).error());
      }
      // The tip and its tree have to change together: the next round builds its base commit from
      // tip_tree and compares the merged tree with it.
      tip = std::move(*made);
      tip_tree = std::move(tree);
    }
    replayed.commit = tip;
    return replayed;
  }

 private:
  GitResult git(std::string_view step, std::vector<std::string> args) const {
    return steps_.run(step, args, steps_.limits().rebase);
  }

  std::expected<detail::FinishedRun, GitError> bytes(
      std::string_view step, std::vector<std::string> args,
      std::optional<std::string_view> input = std::nullopt,
      std::span<const std::string> environment = {}) const {
    // A nonzero exit is not turned into an error here but left in exit_status, since merge-file
    // and ls-tree give it a meaning of its own.
    return steps_.run_bytes(step, args, input, environment, steps_.limits().rebase);
  }

  // Runs git as `bytes` does and returns its trimmed output, or Nonzero with its error.
  GitResult text(std::string_view step, std::vector<std::string> args,
                 std::optional<std::string_view> input = std::nullopt,
                 std::span<const std::string> environment = {}) const {
    auto run = bytes(step, std::move(args), input, environment);
    if (!run) {
      return std::unexpected(std::move(run).error());
    }
    if (run->exit_status != 0) {
      return std::unexpected(GitError{GitError::Nonzero{decode_utf8_lossy(run->stderr_bytes)}});
    }
    return std::string(trim_unicode_white_space(run->stdout_bytes));
  }

  // Whether commits are signed (commit.gpgSign) and, for keep-both settlement, the attributes
  // file that keeps structured files from line merges: ours first, then the person's own
  // (core.attributesFile, else git's default place), whose lines win. One git run.
  std::expected<bool, GitError> read_settings() {
    const GitResult configured =
        git("replay", {"config", "--get-regexp", "^(commit\\.gpgsign|core\\.attributesfile)$"});
    // git config exits nonzero when neither key is set, which counts as no settings.
    if (!configured && !std::holds_alternative<GitError::Nonzero>(configured.error().kind)) {
      return std::unexpected(configured.error());
    }
    bool sign = false;
    std::optional<std::string> own_attributes;
    for (std::string_view rest = configured ? std::string_view(*configured) : std::string_view();
         !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t space = line.find(' ');
      const std::string_view key = line.substr(0, space);
      const std::string_view value =
          space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      // git prints the section and key in lower case, however the person wrote them, so these
      // comparisons hold. When a key is set more than once the later line replaces the earlier.
      if (key == "commit.gpgsign") {
        sign = value == "true" || value == "yes" || value == "on" || value == "1";
      } else {
        own_attributes = std::string(value);
      }
    }
    // Without keep-both settlement attributes_ stays empty, and the merges run with the person's
    // own attributes setting unchanged.
    if (steps_.conflicts() != ConflictRules::kKeepBoth) {
      return sign;
    }
    auto scratch = ScratchDir::make();
    if (!scratch) {
      return std::unexpected(std::move(scratch).error());
    }
    std::string text(kStructuredAttributes);
    fs::path own;
    if (own_attributes) {
      // The file is opened here and not by git, so "~/" has to be expanded by hand. substr(1)
      // keeps the slash: "~/attrs" with the home directory /home/u becomes /home/u/attrs.
      own = own_attributes->starts_with("~/")
                ? path_from_text(get_env_text("HOME").value_or("") + own_attributes->substr(1))
                : path_from_text(*own_attributes);
    } else if (auto config = get_env_text("XDG_CONFIG_HOME"); config && !config->empty()) {
      own = path_from_text(*config) / "git" / "attributes";
    } else if (auto home = get_env_text("HOME"); home && !home->empty()) {
      own = path_from_text(*home) / ".config" / "git" / "attributes";
    }
    if (!own.empty()) {
      // Passing core.attributesFile to git replaces the person's file, so its lines are copied in
      // behind ours to stay in force. A file that does not exist adds nothing.
      std::ifstream in(own, std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (auto written = write_bytes(scratch->path() / "attributes", text); !written) {
      return std::unexpected(written.error());
    }
    // Moving the directory into the member keeps it alive for the merges still to come. On the
    // error returns above, the local object removes it.
    attributes_.emplace(std::move(*scratch));
    return sign;
  }

  std::expected<std::map<std::string, std::string>, GitError> read_objects(
      const std::string& ids) const {
    // Takes one id per line, so many objects cost a single git run.
    auto read = bytes("replay", {"cat-file", "--batch"}, ids);
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    if (read->exit_status != 0) {
      return std::unexpected(GitError{GitError::Nonzero{decode_utf8_lossy(read->stderr_bytes)}});
    }
    return parse_batch(read->stdout_bytes);
  }

  // A commit of `tree` on `parent` with the author, date, message and encoding of `own`.
  GitResult write_commit(const std::string& tree, const std::string& parent, const CommitInfo& own,
                         bool sign) const {
    std::vector<std::string> args;
    if (!own.encoding.empty()) {
      // Records the encoding header again. The message goes in as the bytes stored, and without
      // the header a reader would decode them as UTF-8.
      args.insert(args.end(), {"-c", "i18n.commitEncoding=" + own.encoding});
    }
    args.insert(args.end(), {"commit-tree", tree, "-p", parent, "-F", "-"});
    if (sign) {
      // commit-tree does not act on commit.gpgSign by itself, so signing has to be asked for.
      args.emplace_back("-S");
    }
    // Only the author is carried over; the committer is whoever git finds for this run, as in a
    // rebase. The "@" makes git read the number as seconds since the epoch even when it is small:
    // "100 +0200" goes in as "@100 +0200".
    const std::vector<std::string> environment = {"GIT_AUTHOR_NAME=" + own.author_name,
                                                  "GIT_AUTHOR_EMAIL=" + own.author_email,
                                                  "GIT_AUTHOR_DATE=@" + own.author_date};
    return text("replay", std::move(args), own.message, environment);
  }

  // The three versions of one path in files of `scratch`: the base (empty when it has none),
  // origin's and the local one, as git gets their names.
  std::expected<std::array<std::string, 3>, GitError> write_versions(
      const ScratchDir& scratch, const std::map<std::string, std::string>& blobs,
      const Unmerged& entry) const {
    std::array<std::string, 3> names;
    for (int stage = 1; stage <= 3; ++stage) {
      const auto index = static_cast<std::size_t>(stage - 1);
      std::string_view content;
      if (entry.has(stage)) {
        const auto found = blobs.find(entry.id[index]);
        content = found == blobs.end() ? std::string_view() : std::string_view(found->second);
      }
      // The names are the same for each path, so a call overwrites the files of the one before. A
      // merge has to finish before the versions of the next path are written.
      const fs::path path = scratch.path() / ("stage" + std::to_string(stage));
      if (auto written = write_bytes(path, content); !written) {
        return std::unexpected(written.error());
      }
      names[index] = path_to_text_lossy(path);
    }
    return names;
  }

  // `git merge-file -p <options>` of one path's three versions, origin's as the current one:
  // its output and exit status.
  std::expected<detail::FinishedRun, GitError> merge_file(
      const ScratchDir& scratch, const std::map<std::string, std::string>& blobs,
      const Unmerged& entry, std::vector<std::string> args) const {
    auto paths = write_versions(scratch, blobs, entry);
    if (!paths) {
      return std::unexpected(std::move(paths).error());
    }
    args.insert(args.begin(), {"merge-file", "-p"});
    // merge-file wants the current file, the base and the other file, which is stages 2, 1 and 3.
    // Origin's version is thus \"ours\" to git and the local one \"theirs\".
    args.insert(args.end(), {(*paths)[1], (*paths)[0], (*paths)[2]});
    return bytes("settle", std::move(args));
  }

  // The text merge of one path's three versions with conflicting hunks for the local side, as a
  // rebase with "-X theirs" merges them; nothing when git finds the files binary.
  std::expected<std::optional<std::string>, GitError> merge_text(
      const ScratchDir& scratch, const std::map<std::string, std::string>& blobs,
      const Unmerged& entry) const {
    // Takes the local lines in hunks both sides changed and keeps the other changes of both. No
    // conflict is left to count, so a nonzero status is a failure to merge.
    auto merged = merge_file(scratch, blobs, entry, {"--theirs"});
    if (!merged) {
      return std::unexpected(std::move(merged).error());
    }
    if (merged->exit_status != 0) {
      return std::nullopt;  // "Cannot merge binary files"
    }
    // What is returned is the id of the stored blob, not the merged text, ready to go into a Put.
    GitResult stored = store(merged->stdout_bytes);
    if (!stored) {
      return std::unexpected(stored.error());
    }
    return std::optional<std::string>(std::move(*stored));
  }

  // The blob of `bytes`, written to git's object store.
  GitResult store(std::string_view bytes) const {
    // -w is what writes the object; without it git would only compute an id, and the tree would
    // refer to a blob that is not there.
    return text("settle", {"hash-object", "-w", "--stdin"}, bytes);
  }

  // Both sides' lines of one text path (keep_both_lines); nothing when git finds it binary.
  std::expected<std::optional<KeptBoth>, GitError> merge_both(
      const ScratchDir& scratch, const std::map<std::string, std::string>& blobs,
      const Unmerged& entry) const {
    // --zdiff3 adds the base section by which keep_both_lines tells insertions from true
    // conflicts. The labels follow the markers after a space, which its marker test allows.
    auto merged = merge_file(scratch, blobs, entry,
                             {"--zdiff3", "--marker-size=" + std::to_string(kMarkerSize), "-L",
                              "origin", "-L", "base", "-L", "local"});
    if (!merged) {
      return std::unexpected(std::move(merged).error());
    }
    // Its status counts the conflicts; above 127 it failed (a binary file).
    if (merged->exit_status < 0 || merged->exit_status > 127) {
      return std::nullopt;
    }
    return std::optional<KeptBoth>(keep_both_lines(merged->stdout_bytes));
  }

  // The entries of `dir` ("" for the top) in `tree`: name to object id.
  std::expected<std::map<std::string, std::string>, GitError> list_dir(
      const std::string& tree, const std::string& dir) const {
    auto listed = bytes("settle", {"ls-tree", "-z", dir.empty() ? tree : tree + ":" + dir});
    if (!listed) {
      return std::unexpected(std::move(listed).error());
    }
    std::map<std::string, std::string> entries;
    // A directory that the tree does not have makes ls-tree fail; it counts as an empty listing,
    // since no copy can stand there yet.
    if (listed->exit_status != 0) {
      return entries;
    }
    for (const std::string_view entry : split_nul(listed->stdout_bytes)) {
      const std::size_t tab = entry.find('\t');
      // The id lies between the last space before the tab and the tab, so spaces in the file name
      // do no harm. In \"100644 blob abc\\tnotes.md\" the space is at 11 and the tab at 15, which
      // leaves 3 characters from 12.
      const std::size_t space = entry.rfind(' ', tab);
      if (tab != std::string_view::npos && space != std::string_view::npos) {
        entries.emplace(std::string(entry.substr(tab + 1)),
                        std::string(entry.substr(space + 1, tab - space - 1)));
      }
    }
    return entries;
  }

  // The tree of `merge` with its conflicts settled; each settlement goes to `settlements`.
  std::expected<std::string, SyncError> settle(const MergeResult& merge, const ConflictSides& sides,
                                               const std::string& remote,
                                               std::vector<Settlement>& settlements) const {
    // Works in stages: sort the entries, plan the structural ones, settle the texts, then give the
    // copies their names, and last of all report and build the tree. Names come late because a
    // copy may prove needless or its name taken.
    const bool keep_both = steps_.conflicts() == ConflictRules::kKeepBoth;
    auto scratch = ScratchDir::make();
    if (!scratch) {
      return std::unexpected(std::move(scratch).error());
    }
    std::vector<Unmerged> structural;
    std::vector<const Unmerged*> both_changed;
    std::string blob_ids;
    for (const Unmerged& entry : merge.entries) {
      // Only paths that both sides changed or both added have two contents to merge. The rest,
      // such as a deletion against a change, are decided from their stages alone.
      if (entry.xy != "UU" && entry.xy != "AA") {
        structural.push_back(entry);
        continue;
      }
      both_changed.push_back(&entry);
      for (int stage = 1; stage <= 3; ++stage) {
        if (entry.has(stage)) {
          // The ids of all versions are gathered first so that one cat-file run reads them.
          blob_ids += entry.id[static_cast<std::size_t>(stage - 1)] + "\n";
        }
      }
    }
    std::map<std::string, std::string> blobs;
    if (!blob_ids.empty()) {
      auto read = read_objects(blob_ids);
      if (!read) {
        return std::unexpected(std::move(read).error());
      }
      blobs = std::move(*read);
    }
    Plan plan = plan_settlement(structural, sides, [&](std::string_view path) {
      return merge.directories.contains(std::string(path));
    });
    // One path without a settlement refuses the whole replay. Nothing has been added to
    // `settlements` for this commit yet.
    if (!plan.unsettled.empty()) {
      return std::unexpected(unsettled(plan.unsettled));
    }
    const auto report = [&](Settlement settlement) {
      // `settlements` spans the replayed commits, and the same path may conflict in several of
      // them. The first report of a path and kind is kept.
      const bool seen = std::ranges::any_of(settlements, [&](const Settlement& earlier) {
        return earlier.path == settlement.path && earlier.kind == settlement.kind;
      });
      if (!seen) {
        settlements.push_back(std::move(settlement));
      }
    };
    // The copies to make: the other side's entry (a blob, or a tree grafted) beside the path.
    struct Copy {
      std::string path;  // the path it stands beside
      std::string mode;
      std::string id;
      bool tree = false;
      // An index and not a pointer, because `found` still grows and may move its elements.
      std::size_t settlement = 0;  // its index in `found`
    };
    std::vector<Copy> copies;
    std::vector<Settlement> found;
    const auto copy_of = [&](Settlement settlement, std::string mode, std::string id, bool tree) {
      // The name is provisional: the loop over the copies below may clear it or add a number to
      // it.
      settlement.copy = conflict_copy_name(settlement.path, naming_side_, naming_seconds_);
      settlement.other_side = naming_side_;
      copies.push_back({settlement.path, std::move(mode), std::move(id), tree, found.size()});
      found.push_back(std::move(settlement));
    };
    for (const Unmerged* entry : both_changed) {
      const std::string& path = entry->path;
      const std::string& mode = entry->mode[2];
      // Other modes, such as a symbolic link's 120000, have no lines to merge and take the
      // whole-version path.
      const bool text_file = mode == "100644" || mode == "100755";
      const bool binary = !text_file || merge.binary.contains(path);
      // A path that is itself a conflict copy gets no copy of its own, so copies do not multiply
      // from sync to sync; it is settled by local wins.
      const bool copyable = keep_both && !is_conflict_copy(path);
      const Settlement local_wins{path, std::string(kKindContent), SettledSide::kLocal, remote,
                                  path};
      if (copyable && (binary || merge.add_add.contains(path))) {
        // Never merged by lines: the local one stays, origin's whole version beside it.
        Settlement settled = local_wins;
        // The -merge attribute makes git report a structured file as a binary conflict, so the
        // name has to tell it from a truly binary one.
        settled.kind = !binary ? kKindAddAdd : is_structured(path) ? kKindStructured : kKindBinary;
        plan.put.push_back(Put{mode, entry->id[2], path});
        copy_of(std::move(settled), entry->mode[1], entry->id[1], false);
        continue;
      }
      if (copyable) {
        auto both = merge_both(*scratch, blobs, *entry);
        if (!both) {
          return std::unexpected(std::move(both).error());
        }
        if (*both) {
          GitResult file = store((*both)->file);
          if (!file) {
            return std::unexpected(file.error());
          }
          plan.put.push_back(Put{mode, *file, path});
          // Without a true conflict both sides' lines are in the one file, and a copy would add
          // nothing.
          if ((*both)->conflicts == 0) {
            found.push_back(Settlement{path, "insertions", SettledSide::kBoth, {}, {}});
            continue;
          }
          // This copy is not origin's whole version: it is the merged text with origin's lines in
          // the conflicting hunks, so a comparison with the file shows just those.
          GitResult other = store((*both)->copy);
          if (!other) {
            return std::unexpected(other.error());
          }
          copy_of(local_wins, mode, *other, false);
          continue;
        }
        // merge-file can find a file binary that merge-tree did not report as such. It is then
        // treated like the binary case above, with the local version in place and origin's beside
        // it.
        Settlement settled = local_wins;
        settled.kind = kKindBinary;
        plan.put.push_back(Put{mode, entry->id[2], path});
        copy_of(std::move(settled), entry->mode[1], entry->id[1], false);
        continue;
      }
      // Local wins: the hunks both changed take the local lines, as "-X theirs" takes them.
      std::optional<std::string> merged;
      if (text_file && !merge.binary.contains(path)) {
        auto attempted = merge_text(*scratch, blobs, *entry);
        if (!attempted) {
          return std::unexpected(std::move(attempted).error());
        }
        merged = std::move(*attempted);
      }
      Settlement settled = local_wins;
      // Without a merged text the local blob is used whole, and the kind says binary whatever the
      // reason the path had no line merge.
      settled.kind = !merged                        ? kKindBinary
                     : merge.add_add.contains(path) ? kKindAddAdd
                                                    : kKindContent;
      plan.put.push_back(Put{mode, merged.value_or(entry->id[2]), path});
      found.push_back(std::move(settled));
    }
    for (Settlement& settlement : plan.settlements) {
      const bool other_type =
          settlement.kind == "file/directory" || settlement.kind == "distinct types";
      // Only where the two sides hold different types of thing at one path is there a whole
      // version left to keep. Other structural settlements pass on as planned.
      if (!keep_both || !other_type || is_conflict_copy(settlement.path)) {
        found.push_back(std::move(settlement));
        continue;
      }
      // The version that did not stay is the remote side's entry at the path.
      auto listed =
          bytes("settle", {"ls-tree", "-z", "--full-tree", sides.head, "--", settlement.path});
      if (!listed) {
        return std::unexpected(std::move(listed).error());
      }
      const std::string_view entry = split_nul(listed->stdout_bytes).front();
      // For \"040000 tree abc\\tdocs\" the spaces are at 6 and 11 and the tab at 15: the mode
      // comes before 6, the type \"tree\" between the spaces, and the id is the 3 characters from
      // 12.
      const std::size_t tab = entry.find('\t');
      const std::size_t first = entry.find(' ');
      const std::size_t second = entry.find(' ', first + 1);
      // If the tip has no entry at the path there is nothing to copy, and the settlement is
      // reported without one.
      if (listed->exit_status != 0 || tab == std::string_view::npos ||
          second == std::string_view::npos) {
        found.push_back(std::move(settlement));
        continue;
      }
      copy_of(std::move(settlement), std::string(entry.substr(0, first)),
              std::string(entry.substr(second + 1, tab - second - 1)),
              entry.substr(first + 1, second - first - 1) == "tree");
    }
    // Never a copy identical to the file or to a copy of it already there.
    std::map<std::string, std::map<std::string, std::string>> listed_dirs;
    // Directories are kept apart from plan.put, because an index holds files and not trees;
    // edit_tree reads them in under a prefix.
    std::vector<std::pair<std::string, std::string>> grafts;
    for (const Copy& copy : copies) {
      const std::size_t slash = copy.path.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : copy.path.substr(0, slash);
      // Each directory is listed once. The names chosen below are added to the listing, so later
      // copies in the same directory see them as taken.
      if (!listed_dirs.contains(dir)) {
        auto entries = list_dir(merge.tree, dir);
        if (!entries) {
          return std::unexpected(std::move(entries).error());
        }
        listed_dirs.emplace(dir, std::move(*entries));
      }
      const std::string name = copy.path.substr(slash == std::string::npos ? 0 : slash + 1);
      const std::size_t dot = name.rfind('.');
      // Notes and other files name their copies differently: for \"notes.md\" an earlier copy
      // starts with \"notes (conflict \", for \"app.json\" with \"app.json.conflict-\". A leading
      // dot is not taken as the start of an extension.
      const std::string note_stem = is_note(copy.path) && dot != std::string::npos && dot > 0
                                        ? name.substr(0, dot) + " (conflict "
                                        : std::string();
      const bool already = std::ranges::any_of(listed_dirs[dir], [&](const auto& present) {
        const bool of_this = present.first.starts_with(name + ".conflict-") ||
                             (!note_stem.empty() && present.first.starts_with(note_stem));
        return of_this && present.second == copy.id;
      });
      const bool same_as_file = std::ranges::any_of(
          plan.put, [&](const Put& put) { return put.path == copy.path && put.id == copy.id; });
      Settlement& settlement = found[copy.settlement];
      // The settlement is still reported, but with no copy to point to.
      if (already || same_as_file) {
        settlement.copy.clear();
        settlement.other_side.clear();
        continue;
      }
      // A name taken already (another version from the same side in the same second, as when
      // several machines sync at once) is never written over: the side gets a number.
      auto& present = listed_dirs[dir];
      const auto last_part = [](const std::string& path) {
        return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      };
      // Numbers start at 2: if the name for a side is taken the next tried is for \"<side>-2\",
      // then \"<side>-3\", until one is free.
      for (int n = 2; present.contains(last_part(settlement.copy)); ++n) {
        settlement.copy =
            conflict_copy_name(copy.path, naming_side_ + "-" + std::to_string(n), naming_seconds_);
      }
      present.emplace(last_part(settlement.copy), copy.id);
      if (copy.tree) {
        grafts.emplace_back(settlement.copy, copy.id);
      } else {
        plan.put.push_back(Put{copy.mode, copy.id, settlement.copy});
      }
    }
    for (Settlement& settlement : found) {
      report(std::move(settlement));
    }
    return edit_tree(*scratch, merge.tree, plan, grafts);
  }

  // `tree` with the plan's paths removed and its entries put, through a temporary index.
  // A graft is a tree read in under a prefix (a copy of a directory).
  std::expected<std::string, GitError> edit_tree(
      const ScratchDir& scratch, const std::string& tree, const Plan& plan,
      const std::vector<std::pair<std::string, std::string>>& grafts) const {
    // Points git at an index in the scratch directory, so the working copy's own is not touched.
    // Each command below has to get this environment, or it would act on the real index.
    const std::vector<std::string> environment = {"GIT_INDEX_FILE=" +
                                                  path_to_text_lossy(scratch.path() / "index")};
    if (GitResult read = text("settle", {"read-tree", tree}, std::nullopt, environment); !read) {
      return std::unexpected(read.error());
    }
    // Removals come before the puts, so that a path in both lists ends up present. Literal
    // pathspecs keep a name with \"*\" or \"[\" from matching other files, and --cached leaves the
    // working tree alone.
    if (!plan.remove.empty()) {
      std::vector<std::string> args = {"--literal-pathspecs", "rm", "-q", "-r", "-f", "--cached",
                                       "--ignore-unmatch",    "--"};
      args.insert(args.end(), plan.remove.begin(), plan.remove.end());
      if (GitResult removed = text("settle", std::move(args), std::nullopt, environment);
          !removed) {
        return std::unexpected(removed.error());
      }
    }
    if (!plan.put.empty()) {
      std::string info;
      for (const Put& put : plan.put) {
        // One record is \"<mode> <id>\\t<path>\" closed by a NUL. With -z git takes the path as it
        // is, so quotes and newlines in names need no escaping.
        info += put.mode + " " + put.id + "\t" + put.path;
        info.push_back('\0');
      }
      if (GitResult put = text("settle", {"update-index", "-z", "--index-info"}, info, environment);
          !put) {
        return std::unexpected(put.error());
      }
    }
    for (const auto& [prefix, graft] : grafts) {
      // read-tree refuses a prefix that would overlap entries already in the index; the free name
      // picked in settle avoids that.
      if (GitResult read = text("settle", {"read-tree", "--prefix=" + prefix + "/", graft},
                                std::nullopt, environment);
          !read) {
        return std::unexpected(read.error());
      }
    }
    return text("settle", {"write-tree"}, std::nullopt, environment);
  }

  SyncError unsettled(const std::vector<std::string>& paths) const {
    // The command in the message says \"theirs\" for the local side, because a rebase replays
    // local commits onto origin's.
    return SyncError{SyncError::Refused{
        Refusal::kUnsettledConflict,
        "the sync of branch " + quote_escaped(decode_utf8_lossy(branch_)) + " in " +
            quote_escaped(steps_.repo_text()) + " meets a conflict it does not settle itself in " +
            quoted_paths(paths) +
            " and changed nothing: settle it with \"git pull --rebase -X theirs origin " +
            std::string(branch_) + "\", change the paths as they should be, then sync again"}};
  }

  const Steps& steps_;
  std::string_view branch_;
  // The attributes file of keep-both settlement, while the replay runs.
  std::optional<ScratchDir> attributes_;
  // What conflict copies are named after: origin's side and the time of its tip.
  std::string naming_side_;
  std::int64_t naming_seconds_ = 0;
};

}  // namespace

std::expected<Replayed, SyncError> replay_onto_remote(const Steps& steps, std::string_view branch,
                                                      const std::string& local,
                                                      const std::string& remote) {
  // A new Replayer for each call means a repeated attempt of pull_in_place starts with no state
  // from the last one, and the attributes directory is gone by the time this returns.
  return Replayer(steps, branch).run(local, remote);
}

}  // namespace qel
