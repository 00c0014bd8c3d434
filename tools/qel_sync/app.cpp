#include "app.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli.h"
#include "qel/git/run_git.h"
#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "qel/sync_settings/sync_settings_text.h"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

// Limit of each git run that reads the working copy; both are local and quick.
constexpr std::chrono::seconds kProbeLimit{30};

struct Failure {
  ExitStatus status;
  std::string message;
};

int status_code(ExitStatus status) {
  return static_cast<int>(status);
}

std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The UTF-8 text of a command-line argument as a path, on every platform.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string place(const Invocation& invocation) {
  return invocation.directory ? "'" + *invocation.directory + "'" : "the current directory";
}

// Runs one git query in the working copy; a Nonzero error is handed to `on_nonzero`, every
// other error becomes its exit status and message.
template <typename OnNonzero>
std::expected<std::string, Failure> query(const Invocation& invocation,
                                          std::vector<std::string> args, OnNonzero on_nonzero) {
  args.insert(args.begin(), {"-C", invocation.directory.value_or(".")});
  GitResult result = run_git(args, std::nullopt, kProbeLimit);
  if (result) {
    return std::move(*result);
  }
  if (const auto* nonzero = std::get_if<GitError::Nonzero>(&result.error().kind)) {
    return std::unexpected(on_nonzero(one_line(nonzero->stderr_text)));
  }
  return std::unexpected(Failure{exit_status_for(result.error()),
                                 git_failure_message("checking the working copy", result.error())});
}

// The branch to sync, after making sure that the directory is a working copy.
std::expected<std::string, Failure> branch_to_sync(const Invocation& invocation,
                                                   std::string_view operation) {
  const auto not_a_working_copy = [&](const std::string& why) {
    return Failure{ExitStatus::kNoBranch,
                   place(invocation) + " is not a git working copy (" + why +
                       "); run qel-sync inside one, or name one with -C <dir>"};
  };
  const auto inside =
      query(invocation, {"rev-parse", "--is-inside-work-tree"},
            [&](const std::string& said) { return not_a_working_copy("git: " + said); });
  if (!inside) {
    return std::unexpected(inside.error());
  }
  if (*inside != "true") {
    return std::unexpected(not_a_working_copy("a bare repository or a .git directory"));
  }

  const bool pull = operation == "pull";
  if (invocation.branch && !pull) {
    return *invocation.branch;
  }
  // pull rebases what is checked out, so it needs the current branch even when one is named.
  const auto current =
      query(invocation, {"symbolic-ref", "--quiet", "--short", "HEAD"}, [&](const std::string&) {
        return Failure{ExitStatus::kNoBranch,
                       "HEAD is detached in " + place(invocation) + ": check out a branch" +
                           (pull ? std::string() : ", or name one: qel-sync push <branch>")};
      });
  if (!current) {
    return std::unexpected(current.error());
  }
  if (invocation.branch && *invocation.branch != *current) {
    return std::unexpected(Failure{ExitStatus::kNoBranch,
                                   "pull rebases the checked-out branch '" + *current + "', not '" +
                                       *invocation.branch + "'; check out '" + *invocation.branch +
                                       "' first ('git switch " + *invocation.branch + "')"});
  }
  return *current;
}

int sync(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const bool push = invocation.action == Action::kPush;
  const std::string_view operation = push ? "push" : "pull";

  if (invocation.if_due) {
    const SyncSettings record = load_sync_settings();
    if (const auto wait = time_until_due(record, now())) {
      out << operation << " not due: the back-off after the last failure ends "
          << describe_due(*wait) << " (" << *record.next_retry_after_ts
          << "); run without --if-due to " << operation << " now\n";
      return status_code(ExitStatus::kOk);
    }
  }

  const auto branch = branch_to_sync(invocation, operation);
  if (!branch) {
    err << "qel-sync: " << branch.error().message << '\n';
    return status_code(branch.error().status);
  }
  const fs::path repo = path_from_utf8(invocation.directory.value_or("."));
  const auto result = push ? push_branch(*branch, repo) : pull_branch(*branch, repo);
  if (!result) {
    err << "qel-sync: " << git_failure_message(operation, result.error()) << '\n';
    return status_code(exit_status_for(result.error()));
  }
  if (push) {
    out << "pushed " << *branch << " to origin\n";
  } else {
    out << "pulled origin/" << *branch << " into " << *branch << '\n';
  }
  return status_code(ExitStatus::kOk);
}

int status(const Invocation& invocation, std::ostream& out) {
  const SyncSettings record = load_sync_settings();
  if (invocation.json) {
    out << sync_settings_to_json_text(record) << '\n';
  } else {
    out << "settings file: " << utf8_of(settings_path()) << '\n' << status_text(record, now());
  }
  return status_code(ExitStatus::kOk);
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto invocation = parse_arguments(args);
  if (!invocation) {
    err << "qel-sync: " << invocation.error() << "; run 'qel-sync --help' for usage\n";
    return status_code(ExitStatus::kUsage);
  }
  try {
    switch (invocation->action) {
      case Action::kHelp:
        out << help_text();
        return status_code(ExitStatus::kOk);
      case Action::kVersion:
        out << "qel-sync " << version() << '\n';
        return status_code(ExitStatus::kOk);
      case Action::kStatus:
        return status(*invocation, out);
      case Action::kPush:
      case Action::kPull:
        return sync(*invocation, out, err);
    }
  } catch (const FatalError& error) {
    err << "qel-sync: " << one_line(error.what(), 400)
        << "; set QEL_HOME to a directory that can be created and written\n";
    return status_code(ExitStatus::kNoHome);
  }
  return status_code(ExitStatus::kInternal);
}

}  // namespace qel::cli
