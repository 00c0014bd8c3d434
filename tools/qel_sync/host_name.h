// The name of the machine qel-sync runs on, for the default message of --commit.
#pragma once

#include <string>

namespace qel::cli {

// The machine's host name as UTF-8 text (what is not Unicode replaced by U+FFFD), or an empty
// text when the system gives none. Reads no network name service.
[[nodiscard]] std::string host_name();

}  // namespace qel::cli
