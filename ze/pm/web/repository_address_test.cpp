// Repository addresses: which ones are refused before anything fetches from them, and what
// of them is kept where others read it.
#include "ze/pm/web/repository_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/message_of.hpp"
#include "tests/support/url_cases.hpp"

namespace {

using ze::pm::web::repository_address;
using ze::test::message_of;

TEST(repository_address, user_information_is_dropped_from_http_addresses_and_passwords_from_all) {
    const std::pair<std::string, std::string> rows[] = {
        {"https://x-access-token:SECRET@github.example/o/r.git", "https://github.example/o/r.git"},
        {"HTTP://user@host:8080/r?x=a@b", "HTTP://host:8080/r?x=a@b"},
        {"https://a:b@c@host", "https://host"},
        {"https://ghp_TOKEN@github.example/o/r.git", "https://github.example/o/r.git"},
        {"https://host/path@x", "https://host/path@x"},
        {"git@host:o/r.git", "git@host:o/r.git"},
        {"ssh://git@host/r", "ssh://git@host/r"},
        {"ssh://git:SECRET@host/r", "ssh://git@host/r"},
        {"alice:SECRET@host:r.git", "alice@host:r.git"},
        {"http://alice:SECRET/x@host/r.git", "http://alice@host/r.git"},
        {"https://", "https://"},
        {"../lib.git", "../lib.git"},
        {"", ""},
    };
    for (const auto& [address, bare] : rows) EXPECT_EQ(repository_address::without_credentials(address), bare) << address;
}

// The web client's parser decides for every address with a scheme but file://, which git
// reads as a path; text without one is git's (a path, "host:path").
TEST(repository_address, the_parser_decides_what_is_refused) {
    for (const auto& c : ze::test::url_cases()) {
        const bool scheme = c.text.find("://") != std::string::npos;
        EXPECT_EQ(repository_address::refusal(c.text).empty(), c.ok || !scheme) << c.text;
    }
    for (const std::string accepted : {"file:///srv/r.git", "FILE:///srv/r.git", "git@host:r.git", "/srv/r.git",
                                       "ssh://git@host/r", "git://host/r.git"}) {
        EXPECT_EQ(repository_address::refusal(accepted), "") << accepted;
        EXPECT_NO_THROW(repository_address::check(accepted)) << accepted;
    }
    EXPECT_EQ(message_of([] { repository_address::check("https://tok en:SECRET@host/r.git"); }),
              "The repository address https://\u2026 can't be used: it holds a space or a control character");
    EXPECT_EQ(message_of([] { repository_address::check("ssh://git@host:/r"); }),
              "The repository address ssh://\u2026 can't be used: its port is empty");
    EXPECT_EQ(message_of([] { repository_address::check("http://alice:SECRET"); }),
              "The repository address http://\u2026 can't be used: its port is not a number from 1 to 65535");
}

}  // namespace
