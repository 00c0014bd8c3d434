// Removing the passwords that URLs can carry from texts that leave the runner: the arguments
// and git's standard error handed to a GitRunObserver. Pure; internal to qel_git.
#pragma once

#include <string>
#include <string_view>

namespace qel::detail {

// Returns `text` with the password of every URL in it removed: `scheme://user:password@host`
// becomes `scheme://user@host` (and `scheme://:password@host` becomes `scheme://@host`); a URL
// without a password, `scheme://user@host` included, stays as it is. A URL is found by its
// "://", whatever precedes it, so URLs inside longer texts (`remote.origin.url=https://...`, a
// quoted URL in a message) are covered. Its authority runs to the first '/', '?', '#', white
// space, quote, '<' or '>' after "://"; the password runs from the first ':' in it to its last
// '@', so an unencoded '@' in a password is removed with the rest rather than leaving part of
// it. Everything else is copied unchanged, bytes that are not UTF-8 included.
[[nodiscard]] std::string strip_url_passwords(std::string_view text);

}  // namespace qel::detail
