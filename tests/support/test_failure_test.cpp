// The way fixtures end a test, and the temporary directory that scenarios build in.
#include "support/test_failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/fixture_test_support.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Each instantiation calls the next smaller one until depth 0 fails, so fail_from_depth<5>() puts
// six frames between the test body and the throw. None of them checks for a failure, so only an
// exception can stop the caller.
template <int kDepth>
void fail_from_depth() {
  if constexpr (kDepth == 0) {
    fail_test("exactly this message");
  } else {
    fail_from_depth<kDepth - 1>();
  }
}

TEST(FailTestTest, RecordsOneFatalFailureWithExactlyTheMessageAtTheCallersLine) {
  bool went_on = false;
  int line = 0;
  const auto failures = capture_failures([&] {
    // The default argument of fail_test() is evaluated at the call, so `where` is the line of the
    // call itself. It has to stay directly below this statement: a line put between them makes the
    // expected number one too small.
    line = __LINE__ + 1;
    fail_test("exactly\nthis message");
    went_on = true;
  });
  EXPECT_FALSE(went_on);
  // ASSERT, not EXPECT, because the lines below index failures[0], which does not exist in an
  // empty list.
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_TRUE(failures[0].fatal);
  EXPECT_EQ(failures[0].message, "exactly\nthis message");
  EXPECT_EQ(failures[0].file, "test_failure_test.cpp");
  EXPECT_EQ(failures[0].line, line);
}

TEST(FailTestTest, EndsTheBodyFromAnyDepth) {
  bool went_on = false;
  const auto failures = capture_failures([&] {
    fail_from_depth<5>();
    went_on = true;
  });
  EXPECT_FALSE(went_on);
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "exactly this message");
}

TEST(FailTestTest, OtherExceptionsPassThroughTheBody) {
  // std::runtime_error derives from std::exception just as TestEnded does, so this would fail if
  // run_test_body() caught the common base.
  EXPECT_THROW(run_test_body([] { throw std::runtime_error("not ours"); }), std::runtime_error);
  // An empty body records nothing, so the single failures counted in the other tests come from
  // their bodies and not from the capturing.
  EXPECT_TRUE(capture_failures([] {}).empty());
}

TEST(TempDirTest, IsFreshEmptyAndDeletedWithItsContents) {
  fs::path first_path;
  {
    const TempDir first;
    const TempDir second;
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(first.path().is_absolute());
    EXPECT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    // Compared as text: fs::equivalent fails on directories in mingw builds.
    EXPECT_EQ((first.path().parent_path() / "").lexically_normal(),
              (fs::absolute(fs::temp_directory_path()) / "").lexically_normal());
    // Nested content makes the deletion recursive. The stream is a temporary that closes at the
    // end of its statement, before the directory goes.
    fs::create_directories(first.path() / "a" / "b");
    std::ofstream(first.path() / "a" / "b" / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
}

// As git leaves its objects: a read-only file, here inside a read-only directory. Windows
// refuses to delete the file, POSIX (for a user other than root) to empty the directory.
TEST(TempDirTest, DeletesReadOnlyContents) {
  fs::path root;
  {
    const TempDir tmp;
    root = tmp.path();
    const fs::path objects = tmp.path() / "objects";
    fs::create_directory(objects);
    std::ofstream(objects / "object") << "x";
    // The file is written before its directory loses write permission, as no file can be created
    // there afterwards. owner_exec keeps the directory searchable.
    fs::permissions(objects / "object", fs::perms::owner_read);
    fs::permissions(objects, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(root));
}

#ifndef _WIN32
TEST(TempDirTest, EndsTheTestWhenTheSystemTemporaryDirectoryIsUnusable) {
  // Declared before the ScopedEnv and so destroyed after it: TMPDIR is put back while the lock
  // object still exists.
  const SerialLock lock("");
  const ScopedEnv tmpdir("TMPDIR", "/nonexistent/qel-test-tmp");
  const auto failures = capture_failures([] { const TempDir tmp; });
  ASSERT_EQ(failures.size(), 1U);
  const std::string message = failures[0].message;
  EXPECT_EQ(message.rfind("cannot create a temporary directory: ", 0), 0U) << message;
}
#endif

}  // namespace
}  // namespace qel::test
