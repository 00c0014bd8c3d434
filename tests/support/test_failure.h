// Ending the running test from inside a helper, at any call depth, with exactly one message.
//
// GoogleTest's ASSERT macros only return from the function they are written in, so a helper
// that returns a value cannot stop a test with them. fail_test() records a fatal failure of the
// running test whose message is exactly the given text, located at the caller's source line,
// and then throws an exception of a type private to this module. run_test_body() runs a test
// body and swallows that exception (and only that one), so GoogleTest reports the one recorded
// failure and adds nothing of its own. Objects between the two are destroyed on the way out as
// usual, so guards restore what they changed and temporary directories are deleted.
//
// Limits: call fail_test() only on the test's own thread and inside run_test_body(). Outside
// it the exception reaches GoogleTest, which then reports a second failure, "C++ exception with
// description "test ended by a fixture: <message>" thrown in the test body.": the test still
// fails, with both messages. A `catch (...)` between the two would hide the end of the test.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::test {

// Records a fatal failure with exactly `message` at `where` and ends the test body by throwing
// (see above). Never returns.
[[noreturn]] void fail_test(std::string_view message,
                            std::source_location where = std::source_location::current());

// Records that the running test is skipped, with `reason` at `where`, and ends the test body as
// fail_test() does (inside run_test_body()). Never returns.
[[noreturn]] void skip_test(std::string_view reason,
                            std::source_location where = std::source_location::current());

// Runs `body`. Returns normally when `body` returns or when it was ended by fail_test(); every
// other exception passes through unchanged.
void run_test_body(const std::function<void()>& body);

// An OS error as failure messages show it: `<category>:<value> "<message>"`, the message in
// quoted form, e.g. `generic:2 "No such file or directory"`.
[[nodiscard]] std::string error_text(const std::error_code& error);

}  // namespace qel::test
