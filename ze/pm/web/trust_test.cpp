// Where the certificate authorities come from, with certificates that openssl makes.
#include "ze/pm/web/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "networking/crypto/x509/trust_store.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/scratch_directory.hpp"

namespace {

using ze::pm::web::client;
using ze::test::message_of;

// A self-signed authority's certificate written to path.
void make_authority(const std::filesystem::path& path, const std::string& name) {
    std::filesystem::create_directories(path.parent_path());
    const std::string key = path.string() + ".key";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                           name + " -keyout " + key + " -out " + path.string() + " 2>/dev/null")
                              .c_str()),
              0);
    std::filesystem::remove(key);
}

TEST(web_trust, files_and_directories) {
    ze::test::scratch_directory dir("pelk-web-trust");
    make_authority(dir / "one/a.pem", "one");
    make_authority(dir / "two/b.pem", "two");
    ze::test::write_file(dir / "two/notes.txt", "no certificate here\n");
    ze::test::write_file(dir / "empty.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    std::filesystem::create_symlink(dir / "one/a.pem", dir / "two/link.pem");

    EXPECT_EQ(client::trust_load((dir / "one/a.pem").string(), "")->anchors.size(), 1u);
    const std::string missing = (dir / "missing").string();
    const std::string listed = missing + "::" + (dir / "two").string();
    EXPECT_EQ(client::trust_load("", listed)->anchors.size(), 2u);  // b.pem, and a.pem through the link
    EXPECT_EQ(client::trust_load((dir / "one/a.pem").string(), (dir / "two").string())->anchors.size(), 3u);

    const std::string empty = (dir / "empty.pem").string();
    EXPECT_EQ(message_of([&] { client::trust_load(empty, ""); }), "No certificate authority in " + empty);
    const std::string nowhere = missing + ":" + missing + "2";
    EXPECT_EQ(message_of([&] { client::trust_load("", nowhere); }), "No certificate authority in " + nowhere);
    const std::string message = message_of([&] { client::trust_load(missing + ".pem", (dir / "two").string()); });
    EXPECT_TRUE(message.starts_with("Couldn't read the certificates in " + missing + ".pem: trust_store: cannot open "))
        << message;
}

}  // namespace
