// Text constants of the tests' expectations.
#pragma once

#include <string_view>

namespace qel::test {

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what a lenient decoder puts for each bad sequence.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace qel::test
