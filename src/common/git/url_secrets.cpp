#include "common/git/url_secrets.h"

#include <cstddef>

namespace qel::detail {
namespace {

constexpr std::string_view kSchemeEnd = "://";

// Where the authority of a URL whose "://" ends at `start` ends.
std::size_t authority_end(std::string_view text, std::size_t start) {
  const std::size_t end = text.find_first_of("/?#\"'<> \t\r\n\f\v", start);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::string strip_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this offset is in `out`
  std::size_t search = 0;
  for (;;) {
    const std::size_t scheme = text.find(kSchemeEnd, search);
    if (scheme == std::string_view::npos) {
      break;
    }
    const std::size_t start = scheme + kSchemeEnd.size();
    const std::size_t end = authority_end(text, start);
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon < at) {
      out.append(text.substr(copied, start + colon - copied));  // up to the user name
      copied = start + at;                                      // from the '@' on
    }
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qel::detail
