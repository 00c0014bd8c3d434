// The sync operations and the outcome recording never throw, not even when memory runs out.
// Each case runs in a forked child whose address space is limited (RLIMIT_AS) to what it uses
// at the start plus a headroom; the child reports through its exit status whether the call
// returned or threw. GoogleTest runs only in the parent.
//
// The sanitizers reserve far more address space than such a limit allows, so these tests are
// skipped under them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "common/base/system/environment.h"
#include "qel/sync/outcome.h"
#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "support/sync_test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QEL_SANITIZED 1
#endif
#endif

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Exit statuses of the child.
constexpr int kReturned = 0;
constexpr int kReturnedOther = 1;
constexpr int kWrongResult = 2;
constexpr int kThrew = 3;
constexpr int kNoLimit = 4;

// The address space this process uses now, from /proc/self/statm.
std::optional<std::size_t> address_space_in_use() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  if (!(in >> pages)) {
    return std::nullopt;
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sets the soft limit on the address space; the hard limit stays, so the limit can be lifted.
bool limit_address_space(rlim_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) {
    return false;
  }
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Lifts the soft limit up to the hard one again.
bool lift_address_space_limit() {
  return limit_address_space(RLIM_INFINITY);
}

// Runs `body` in a forked child under an address-space limit of what the child uses at its
// start plus `headroom`, and returns its exit status (128 + the signal when it was killed).
// The child leaves by _exit, so the parent's objects are not destroyed twice.
int run_with_headroom(std::size_t headroom, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = kNoLimit;
    try {
      const auto used = address_space_in_use();
      if (used && limit_address_space(*used + headroom)) {
        code = body();
      }
    } catch (...) {
      code = kThrew;
    }
    ::_exit(code);
  }
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NoThrowTest : public test::SyncTest {
 protected:
  void SetUp() override {
#ifdef QEL_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit of these tests";
#endif
    SyncTest::SetUp();
  }
};

// A ".git" file that claims a size beyond the limit is not read whole: the pull returns why it
// cannot find the git directory, and does not throw std::bad_alloc.
TEST_F(NoThrowTest, PullWithHugeGitFileReturns) {
  const fs::path repo = root() / "work";
  fs::create_directory(repo);
  {
    std::ofstream create(repo / ".git");
  }
  std::error_code error;
  fs::resize_file(repo / ".git", std::uintmax_t{1} << 30, error);
  if (error) {
    GTEST_SKIP() << "cannot make a sparse file here: " << error.message();
  }
  const int status = run_with_headroom(256 * kMiB, [&] {
    const auto result = pull_branch("main", repo);
    if (result.has_value()) {
      return kWrongResult;
    }
    const auto* refused = std::get_if<SyncError::Refused>(&result.error().kind);
    return refused != nullptr && refused->text.find("cannot pull") != std::string::npos
               ? kReturned
               : kWrongResult;
  });
  EXPECT_EQ(status, kReturned);
}

// The reason text copies git's whole error output; with no memory for that, the update is
// lost as with a failed save, and nothing is thrown. The text is larger than any block the C
// library serves from memory it already holds (32 MiB at most on glibc), so each copy needs
// new address space.
TEST_F(NoThrowTest, RecordingLargeErrorUnderTightMemoryReturns) {
  const SyncSettings before = failing_streak_record();
  store(before);
  const GitResult result =
      std::unexpected(GitError{GitError::Nonzero{std::string(48 * kMiB, 'e')}});
  const int status = run_with_headroom(8 * kMiB, [&] {
    record_outcome(result);
    if (!lift_address_space_limit()) {
      return kNoLimit;
    }
    return load_sync_settings() == before ? kReturned : kWrongResult;
  });
  EXPECT_EQ(status, kReturned);
}

// A push whose git writes a large error text, under limits from too tight for the run to
// start up to roomy enough for it to finish and be recorded (three times in a row; the copies
// that could throw are made on the way there): every call returns, with the push's error or
// with an error of its own.
TEST_F(NoThrowTest, PushWithLargeErrorReturnsUnderAnyLimit) {
  constexpr std::size_t kErrorBytes = 4 * kMiB;
  const fs::path bin = root() / "bin";
  fs::create_directory(bin);
  test::write_bytes(bin / "git", "#!/bin/sh\nexec '" + std::string(QEL_FAKE_GIT) + "' --fake err " +
                                     std::to_string(kErrorBytes) + " exit 1\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  test::ScopedEnv path;
  path.set("PATH", path_to_text_lossy(bin));
  const fs::path repo = root() / "work";
  fs::create_directories(repo / ".git");

  int whole = 0;
  int other = 0;
  for (std::size_t headroom = 0; whole < 3 && headroom <= 32 * kErrorBytes;
       headroom += kErrorBytes / 2) {
    SCOPED_TRACE(headroom);
    const int status = run_with_headroom(headroom, [&] {
      const auto result = push_branch("main", repo);
      if (result.has_value()) {
        return kWrongResult;
      }
      const GitError* failed = git_error(result.error());
      const auto* nonzero =
          failed == nullptr ? nullptr : std::get_if<GitError::Nonzero>(&failed->kind);
      return nonzero != nullptr && nonzero->stderr_text.size() == kErrorBytes ? kReturned
                                                                              : kReturnedOther;
    });
    ASSERT_TRUE(status == kReturned || status == kReturnedOther) << "child status " << status;
    (status == kReturned ? whole : other) += 1;
  }
  // The limits reach from failing runs to complete ones.
  EXPECT_GT(whole, 0);
  EXPECT_GT(other, 0);
}

}  // namespace
}  // namespace qel
