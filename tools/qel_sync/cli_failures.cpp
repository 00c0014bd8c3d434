/*
 * Maps the error of a failed sync to an exit status and to the one-line message shown for it. Both
 * mappings visit the variant in SyncError and, when a git run failed, hand its GitError to a
 * helper that visits a second variant inside it. The messages share one shape: what failed, the
 * cause, and in most cases what to do next. The commit message handles a nonzero exit of git
 * itself and leaves other errors to the general message. No state is kept between calls.
 */
#include "cli_failures.h"

#include <type_traits>
#include <variant>

#include "cli_texts.h"
#include "qel/sync/outcome.h"

namespace qel::cli {
namespace {

// The static_assert in the last branch names the one alternative left over. An alternative added
// to GitError::kind later therefore stops the build here instead of quietly ending as kIo.
ExitStatus git_exit_status(const GitError& error) noexcept {
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError::SpawnFailed>) {
          return ExitStatus::kSpawnFailed;
        } else if constexpr (std::is_same_v<Kind, GitError::Timeout>) {
          return ExitStatus::kTimeout;
        } else if constexpr (std::is_same_v<Kind, GitError::Nonzero>) {
          return ExitStatus::kGitFailed;
        } else if constexpr (std::is_same_v<Kind, GitError::Cancelled>) {
          return ExitStatus::kCancelled;
        } else {
          static_assert(std::is_same_v<Kind, GitError::Io>);
          return ExitStatus::kIo;
        }
      },
      error.kind);
}

std::string git_run_failure_message(const std::string& subject, const GitError& error) {
  return std::visit(
      [&subject](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError::SpawnFailed>) {
          return subject + "git could not be started; install git and make sure it is on PATH";
        } else if constexpr (std::is_same_v<Kind, GitError::Timeout>) {
          return subject +
                 "git did not finish within its time limit; check the network and the "
                 "remote, then run again";
        } else if constexpr (std::is_same_v<Kind, GitError::Nonzero>) {
          const std::string said = one_line(kind.stderr_text);
          // The test reads git's full text rather than said, because one_line cuts said at 200
          // characters and could drop the part that tells of a missing remote.
          if (is_remote_404(kind.stderr_text)) {
            return subject + "the remote repository was not found (git: " + said +
                   "); check the address of origin ('git remote -v') and your access to it";
          }
          // Git can exit nonzero with blank output; the placeholder keeps the sentence from
          // reading "git: ; fix what git reports".
          return subject + "git: " + (said.empty() ? "(no message)" : said) +
                 "; fix what git reports, then run again";
        } else if constexpr (std::is_same_v<Kind, GitError::Cancelled>) {
          return subject + "cancelled; git was stopped, and the next pull tidies up after it";
        } else {
          static_assert(std::is_same_v<Kind, GitError::Io>);
          return subject + "I/O error while running git (" + one_line(kind.error.message()) +
                 "); check the system's resources, then run again";
        }
      },
      error.kind);
}

}  // namespace

ExitStatus exit_status_for(const SyncError& error) noexcept {
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError>) {
          return git_exit_status(kind);
        } else if constexpr (std::is_same_v<Kind, SyncError::Busy>) {
          return ExitStatus::kBusy;
        } else {
          static_assert(std::is_same_v<Kind, SyncError::Refused>);
          // An invalid branch name counts as a usage error, and the two reasons that leave no
          // branch to work on share kNoBranch. The default takes the rest, so a new Refusal
          // compiles without being placed here, unlike a new alternative of the variant.
          switch (kind.reason) {
            case SyncError::Refusal::kNotCheckedOut:
            case SyncError::Refusal::kNotAWorkingCopy:
              return ExitStatus::kNoBranch;
            case SyncError::Refusal::kInvalidBranch:
              return ExitStatus::kUsage;
            default:
              return ExitStatus::kRefused;
          }
        }
      },
      error.kind);
}

std::string git_failure_message(std::string_view what, const SyncError& error) {
  const std::string subject = std::string(what) + " failed: ";
  return std::visit(
      [&subject](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError>) {
          return git_run_failure_message(subject, kind);
        } else if constexpr (std::is_same_v<Kind, SyncError::Busy>) {
          return subject +
                 "another sync of this working copy is running; let it finish, then run again";
        } else {
          static_assert(std::is_same_v<Kind, SyncError::Refused>);
          // A refusal brings its own wording, so no advice is added, and it gets 400 characters,
          // twice one_line's default.
          return subject + one_line(kind.text, 400);
        }
      },
      error.kind);
}

std::string commit_failure_message(const SyncError& error) {
  const GitError* failed = git_error(error);
  // The pointer ends up null in two cases: the error is not a failed git run, or git failed in
  // another way than by a nonzero exit. The null test on failed must come first, since the other
  // arm dereferences it.
  const auto* nonzero = failed == nullptr ? nullptr : std::get_if<GitError::Nonzero>(&failed->kind);
  if (nonzero == nullptr) {
    return git_failure_message("committing the local changes", error);
  }
  constexpr std::string_view kSubject = "the local changes could not be committed";
  // This refers into error and is searched unshortened, so a setting named late in a long message
  // is still found.
  const std::string& said = nonzero->stderr_text;
  // git names these settings in every language it speaks.
  if (said.find("user.email") != said.npos || said.find("user.name") != said.npos) {
    return std::string(kSubject) +
           ": git does not know who the committer is; set it in the working copy with "
           "'git config user.name \"Your Name\"' and 'git config user.email you@example.org', "
           "then run again";
  }
  // With no identity setting named, a hook is offered as a possible cause, worded as "may" because
  // the exit alone does not prove it.
  const std::string text = one_line(said);
  return std::string(kSubject) + " (git: " + (text.empty() ? "(no message)" : text) +
         "); a commit hook may have refused them: fix what it reports, or commit by hand, then "
         "run again";
}

std::string_view stage_name(SyncStage stage) noexcept {
  switch (stage) {
    case SyncStage::kCheck:
      return "checking the working copy";
    case SyncStage::kCommit:
      return "commit";
    case SyncStage::kPull:
      return "pull";
    case SyncStage::kPush:
      return "push";
  }
  // Reached only for a value outside the four enumerators. Leaving out a default label lets
  // compilers that check enum switches warn when a stage is added without words.
  return "sync";
}

}  // namespace qel::cli
