// Repository addresses: which ones are refused before anything fetches from them, and what
// of them is kept where others read it.
#include "ze/pm/web/repository_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "networking/protocol/http/message.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/repository_address_cases.hpp"
#include "tests/support/url_cases.hpp"

namespace {

using ze::pm::web::repository_address;
using ze::test::message_of;

TEST(repository_address, the_table_every_road_takes) {
    for (const auto& row : ze::test::repository_address_cases()) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(repository_address::refusal(row.text).empty(), row.taken) << repository_address::refusal(row.text);
        if (row.taken) {
            EXPECT_EQ(repository_address::without_credentials(row.text), row.kept);
            // What is kept is taken, and kept as it is.
            EXPECT_EQ(repository_address::refusal(row.kept), "");
            EXPECT_EQ(repository_address::without_credentials(row.kept), row.kept);
        } else {
            EXPECT_ANY_THROW(repository_address::check(row.text));
            if (!row.why.empty()) {
                EXPECT_TRUE(repository_address::refusal(row.text).ends_with(row.why))
                    << repository_address::refusal(row.text);
            }
            // Nothing of a refused text's user information is kept.
            EXPECT_EQ(repository_address::without_credentials(row.text).find("S3cret"), std::string::npos);
        }
    }
}

// An http(s) or ssh address is judged by the web client's parser: what it refuses is
// refused here, with its reason.
TEST(repository_address, the_parser_decides_for_addresses_with_a_scheme) {
    for (const auto& c : ze::test::url_cases()) {
        if (!c.text.starts_with("http://") && !c.text.starts_with("https://") && !c.text.starts_with("HTTP://")) continue;
        if (!c.ok) {
            EXPECT_NE(repository_address::refusal(c.text), "") << c.text;
        }
    }
    EXPECT_EQ(message_of([] { repository_address::check("https://tok en:SECRET@host/r.git"); }),
              "The repository address https://\u2026 can't be used: it holds a space or a control character");
    EXPECT_EQ(message_of([] { repository_address::check("ssh://git@host:/r"); }),
              "The repository address ssh://\u2026 can't be used: its port is empty");
    EXPECT_EQ(message_of([] { repository_address::check("http://alice:SECRET"); }),
              "The repository address http://\u2026 can't be used: its port is not a number from 1 to 65535");
    EXPECT_EQ(message_of([] { repository_address::check("ext::sh -c touch% /tmp/x"); }),
              "The repository address \u2026 can't be used: git would run a program for it (\"transport::\" names a "
              "remote helper)");
    EXPECT_EQ(message_of([] { repository_address::check("http:/host/r.git"); }),
              "The repository address \u2026 can't be used: it reads as an address with one \"/\" after its scheme, "
              "which git takes for a host named \"http\": write \"http://\"");
    // Both spellings of a file URL are refused with the path to give instead.
    EXPECT_EQ(message_of([] { repository_address::check("file:///srv/r.git"); }),
              "The repository address file://\u2026 can't be used: file:// is not fetched from: give the path itself: "
              "/srv/r.git");
    EXPECT_EQ(message_of([] { repository_address::check("file:/srv/r.git"); }),
              "The repository address \u2026 can't be used: file: is not fetched from: give the path itself: "
              "/srv/r.git");
    EXPECT_EQ(repository_address::refusal("/srv/r.git"), "");
    EXPECT_EQ(message_of([] { repository_address::check("ssh://git@[v1.x]/r.git"); }),
              "The repository address ssh://\u2026 can't be used: the brackets hold no IPv6 address (a name there is "
              "never looked up, nor a zone ID taken)");
}

// git names the program it runs for a scheme after the scheme as written: it is given
// every scheme in lower case, and never a helper named from the user's spelling.
TEST(repository_address, git_is_given_the_scheme_in_lower_case) {
    const std::pair<std::string, std::string> rows[] = {
        {"SSH://git@host/o/r.git", "ssh://git@host/o/r.git"},
        {"Ssh://Host/O/R.git", "ssh://Host/O/R.git"},
        {"HTTPS://Host/o/r.git", "https://Host/o/r.git"},
        {"ssh://host/r.git", "ssh://host/r.git"},
        {"git@host:o/r.git", "git@host:o/r.git"},
        {"/srv/SSH://x", "/srv/SSH://x"},
        {"", ""},
    };
    for (const auto& [address, given] : rows) EXPECT_EQ(repository_address::for_git(address), given) << address;
    for (const auto& row : ze::test::repository_address_cases()) {
        if (!row.taken) continue;
        const std::string given = repository_address::for_git(row.kept);
        EXPECT_EQ(repository_address::refusal(given), "") << row.text;
        if (const std::size_t scheme = given.find("://"); scheme != std::string::npos && !given.starts_with('/')) {
            EXPECT_EQ(given.substr(0, scheme), ze::networking::protocol::http::detail::to_lower(given.substr(0, scheme)));
        }
    }
}

TEST(repository_address, revisions) {
    for (const std::string taken : {"", "main", "v1.0", "0123456789abcdef", "release/2.x"}) {
        EXPECT_EQ(repository_address::revision_refusal(taken), "") << taken;
    }
    for (const std::string refused : {"v1.0 ", "main\r", " main", "ma\tin", "-x", "--upload-pack=x"}) {
        EXPECT_NE(repository_address::revision_refusal(refused), "") << refused;
    }
}

}  // namespace
