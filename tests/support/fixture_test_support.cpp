/*
 * Captures the failures a test body records, and puts shell scripts named git in front of the real
 * one. The script writer searches PATH when it runs and stores the result in the script, so it has
 * to run before the caller switches to the extended PATH, or the script would name itself as the
 * real git. The extended PATH is only returned as text; setting it is the caller's part.
 */
#include "support/fixture_test_support.h"

#include <fstream>

#include "common/base/system/environment.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr char kGitFileName[] = "git.exe";
#else
constexpr char kPathSeparator = ':';
constexpr char kGitFileName[] = "git";
#endif

}  // namespace

std::vector<Failure> capture_failures(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run_test_body(body);
  }
  std::vector<Failure> failures;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    failures.push_back({result.message(), result.fatally_failed(),
                        result.file_name() != nullptr
                            ? fs::path(result.file_name()).filename().string()
                            : std::string(),
                        result.line_number()});
  }
  return failures;
}

fs::path find_real_git() {
  const std::string search = get_env_text("PATH").value_or("");
  std::size_t start = 0;
  // With "/a::/b" and ':' the entries are [0,2), the empty [3,3), which is skipped, and [4,6);
  // start then becomes 7, past the size 6, and the loop ends.
  while (start <= search.size()) {
    std::size_t end = search.find(kPathSeparator, start);
    if (end == std::string::npos) {
      end = search.size();
    }
    if (end > start) {
      const fs::path candidate = path_from_text(search.substr(start, end - start)) / kGitFileName;
      std::error_code error;
      if (fs::is_regular_file(candidate, error)) {
        return fs::absolute(candidate, error);
      }
    }
    start = end + 1;
  }
  return {};
}

void write_fake_git(const fs::path& dir, std::string_view body) {
  const fs::path script = dir / "git";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\nREAL_GIT='" << find_real_git().string() << "'\n" << body << "\n";
    // A failed ASSERT returns from this function only, so the caller goes on unless it checks for
    // a fatal failure.
    ASSERT_TRUE(out.good()) << "cannot write " << script;
  }
  std::error_code error;
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  error);
  ASSERT_FALSE(error) << error.message();
}

std::string path_with_first(const fs::path& dir) {
  return path_to_text_lossy(dir) + kPathSeparator + get_env_text("PATH").value_or("");
}

}  // namespace qel::test
