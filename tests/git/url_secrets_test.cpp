#include "common/git/url_secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_cases.h"

namespace qel::detail {
namespace {

using test::PrintTo;

struct SecretCase {
  std::string name;
  std::string text;
  std::string expected;
};

class StripUrlPasswordsTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(StripUrlPasswordsTest, RemovesOnlyThePassword) {
  EXPECT_EQ(strip_url_passwords(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripUrlPasswordsTest,
    ::testing::Values(
        SecretCase{"NoUrl", "fatal: not a git repository", "fatal: not a git repository"},
        SecretCase{"Empty", "", ""},
        SecretCase{"UserAndPassword", "https://me:s3cret@example.org/r.git",
                   "https://me@example.org/r.git"},
        SecretCase{"UserOnlyIsKept", "https://me@example.org/r.git",
                   "https://me@example.org/r.git"},
        SecretCase{"NoUserIsKept", "https://example.org:8443/r.git",
                   "https://example.org:8443/r.git"},
        SecretCase{"PortAfterTheHostIsKept", "ssh://git:pw@example.org:2222/r.git",
                   "ssh://git@example.org:2222/r.git"},
        SecretCase{"EmptyUser", "https://:token@example.org/", "https://@example.org/"},
        SecretCase{"EmptyPassword", "https://me:@example.org/", "https://me@example.org/"},
        SecretCase{"AtInThePasswordGoesWithIt", "https://me:p@ss@example.org/r",
                   "https://me@example.org/r"},
        SecretCase{"ColonInThePassword", "https://me:a:b@example.org", "https://me@example.org"},
        SecretCase{"AtInThePathIsNotUserInfo", "https://example.org/a:b@c",
                   "https://example.org/a:b@c"},
        SecretCase{"AtAfterQueryIsNotUserInfo", "https://h?x=a:b@c", "https://h?x=a:b@c"},
        SecretCase{"EndsAtTheText", "https://me:pw@h", "https://me@h"},
        SecretCase{"InsideAnArgument", "remote.origin.url=https://me:pw@h/r.git",
                   "remote.origin.url=https://me@h/r.git"},
        SecretCase{"QuotedInAMessage", "fatal: unable to access 'https://me:pw@h/r.git/': 403",
                   "fatal: unable to access 'https://me@h/r.git/': 403"},
        SecretCase{"EndsAtABlank", "at http://u:p@h and http://v:q@k.",
                   "at http://u@h and http://v@k."},
        SecretCase{"EveryUrlOfAText", "https://a:1@x/ https://b:2@y/\nhttps://c:3@z",
                   "https://a@x/ https://b@y/\nhttps://c@z"},
        SecretCase{"AnySchemeOrNone", "git+ssh://u:p@h ://u:p@h", "git+ssh://u@h ://u@h"},
        SecretCase{"ScpLikeHasNoPassword", "git@example.org:repo.git", "git@example.org:repo.git"},
        SecretCase{"BytesThatAreNotUtf8StayAsTheyAre", "\xFF https://u:\xFE@h \xFF",
                   "\xFF https://u@h \xFF"}),
    test::CaseName{});

}  // namespace
}  // namespace qel::detail
