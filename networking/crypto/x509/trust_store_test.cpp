/*
 * Runs certificate chain verification over a generated set of certificates and compares many of
 * the verdicts with those of the openssl command line tool. Small helpers turn space-separated
 * certificate names into stores, leaves and intermediates, so a test reads as a list of names, a
 * host and a time. The set is loaded through one shared object, and its creation time is the base
 * for the times passed to the verifier, not the wall clock. Further tests call the name, address
 * and constraint helpers directly and feed PEM input to the store. A shell and openssl must be
 * present, and the system store test reads the machine's own bundle.
 */
#include "networking/crypto/x509/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "networking/crypto/test_vectors.hpp"
#include "networking/crypto/x509/test_pki.hpp"
#include "tests/support/scratch_directory.hpp"

namespace {

using namespace ze::networking::crypto::x509;
namespace detail = ze::networking::crypto::x509::detail;
using ze::networking::crypto::testing::test_pki;

// The set is made on the first call and then shared by every test in the process, so a run limited
// to tests that never call this doesn't build it. Callers get a const reference to the one object.
const test_pki& pki() {
    static const test_pki made("make_pki.sh");
    return made;
}

// Splits on whitespace, so leading and repeated spaces give no empty words: " loop_0 loop_1"
// yields two names. Empty text yields an empty list, which is how a test passes no intermediates.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The anchors keep the order of the names; a test below relies on this when it reads anchors[1].
// The policy stays at its defaults, so chains of more than eight certificates and SHA-1 signatures
// are refused.
trust_store store_of(const std::string& roots) {
    trust_store store;
    for (const auto& name : words(roots)) store.anchors.push_back(pki().load(name));
    return store;
}

// Keeps the order given, duplicates included, so that a test can put a wrong issuer ahead of the
// right one.
std::vector<certificate> certs_of(const std::string& names) {
    std::vector<certificate> out;
    for (const auto& name : words(names)) out.push_back(pki().load(name));
    return out;
}

// Turns the result round: an empty optional means the chain was accepted, a value is the reason
// for refusal. The chain itself is dropped, so tests that look at it call verify_path directly.
std::optional<verify_error> verify(const std::string& roots, const std::string& leaf, const std::string& untrusted,
                                   std::string_view host, std::int64_t now) {
    auto result = store_of(roots).verify_path(pki().load(leaf), certs_of(untrusted), host, now);
    if (result) return std::nullopt;
    return result.error();
}

// Both sides of a comparison go through this, so that a failed test prints the reason in words
// instead of a bare number.
std::string text_of(const std::optional<verify_error>& e) { return e ? std::string(to_string(*e)) : "OK"; }

constexpr std::int64_t day = 86400;

// Each chain is judged by `openssl verify` and by verify_path at the same time for the
// same host; `openssl` is the line openssl prints (its error text, or OK).
struct verify_case {
    // A bare certificate name; the test adds ".pem" for openssl, while the loader takes it as it
    // stands.
    const char* leaf;
    // Space-separated names, passed to both verifiers in this order.
    const char* untrusted;
    // One name only: it is pasted in front of a single ".pem" on the openssl command line, so two
    // names would break the command.
    const char* root;
    // Must not be empty, since its first character is read. An IPv6 address may stand in brackets,
    // which are removed for openssl only.
    const char* host;
    std::int64_t at;  // seconds after the set was made
    const char* openssl;
    // Empty when verify_path is to accept the chain.
    std::optional<verify_error> ours;
    // Set where the two verdicts are meant to differ. It is only printed when the check of our own
    // verdict fails and relaxes nothing: both verdicts are still compared with their columns.
    const char* intended_difference = nullptr;
};

// Each row is checked twice, openssl against its expected text and verify_path against its
// expected error. A deliberate difference is thereby pinned on both sides, and a row whose premise
// no longer holds for the installed openssl fails too.
TEST(verify_path, agrees_with_openssl_verify) {
    using ve = verify_error;
    // The two long rows sit on either side of the default length limit. leaf_long6 with six
    // intermediates and the root makes 1 + 6 + 1 = 8 certificates and passes; leaf_long7 makes
    // nine and is refused by verify_path alone.
    const verify_case cases[] = {
        {"leaf_rsa", "inter_rsa", "root_rsa", "good.test", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "good.test", 0, "OK", std::nullopt},
        {"leaf_p384", "inter_p384", "root_p384", "good.test", 0, "OK", std::nullopt},
        {"leaf_ed25519", "inter_ed25519", "root_ed25519", "good.test", 0, "OK", std::nullopt},
        {"leaf_pss", "inter_rsa", "root_rsa", "good.test", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "GOOD.test", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "other.test", 0, "hostname mismatch", ve::hostname_mismatch},
        {"leaf_p256", "inter_p256", "root_p256", "a.wild.test", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "a.b.wild.test", 0, "hostname mismatch", ve::hostname_mismatch},
        {"leaf_p256", "inter_p256", "root_p256", "wild.test", 0, "hostname mismatch", ve::hostname_mismatch},
        {"leaf_p256", "inter_p256", "root_p256", "127.0.0.1", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "[::1]", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "::1", 0, "OK", std::nullopt},
        {"leaf_p256", "inter_p256", "root_p256", "127.0.0.2", 0, "IP address mismatch", ve::hostname_mismatch},
        {"leaf_short", "inter_p256", "root_p256", "good.test", 3 * day, "certificate has expired", ve::expired},
        {"leaf_p256", "inter_p256", "root_p256", "good.test", -3600, "certificate is not yet valid",
         ve::not_yet_valid},
        {"leaf_not_ca", "inter_not_ca", "root_p256", "good.test", 0, "invalid CA certificate", ve::issuer_not_ca},
        {"leaf_pathlen0", "inter_pathlen0", "root_p256", "good.test", 0, "OK", std::nullopt},
        {"leaf_below", "inter_below inter_pathlen0", "root_p256", "good.test", 0, "path length constraint exceeded",
         ve::path_length_exceeded},
        {"leaf_no_sign", "inter_no_sign", "root_p256", "good.test", 0, "invalid CA certificate",
         ve::issuer_key_usage},
        {"leaf_client", "inter_p256", "root_p256", "good.test", 0, "unsuitable certificate purpose",
         ve::not_server_auth},
        {"leaf_sha1", "inter_rsa", "root_rsa", "good.test", 0, "CA signature digest algorithm too weak",
         ve::weak_signature},
        {"leaf_critical", "inter_p256", "root_p256", "good.test", 0, "unhandled critical extension",
         ve::unhandled_critical_extension},
        {"leaf_permitted", "inter_permit", "root_p256", "www.permitted.test", 0, "OK", std::nullopt},
        {"leaf_outside", "inter_permit", "root_p256", "good.test", 0, "permitted subtree violation",
         ve::name_constraint_violation},
        {"leaf_excluded_domain", "inter_exclude_domain", "root_p256", "www.example.com", 0,
         "excluded subtree violation", ve::name_constraint_violation},
        // A presented copy of a constrained anchor, self-signed without its constraints.
        {"leaf_bank", "root_shop_copy", "root_shop", "bank.test", 0, "permitted subtree violation",
         ve::name_constraint_violation},
        // Stray certificates and the chain's own given in reverse order.
        {"leaf_p256", "inter_rsa inter_p384 root_shop_copy inter_p256 inter_permit", "root_p256", "good.test", 0, "OK",
         std::nullopt},
        {"leaf_p256", "inter_p256", "root_rsa", "good.test", 0, "unable to get local issuer certificate",
         ve::no_trusted_issuer},
        {"leaf_loop", "loop_0 loop_1 loop_2 loop_3 loop_4 loop_5", "root_p256", "loop.test", 0,
         "self-signed certificate in certificate chain", ve::no_trusted_issuer},
        {"leaf_long6", "long_1 long_2 long_3 long_4 long_5 long_6", "root_p256", "good.test", 0, "OK", std::nullopt},
        {"leaf_long7", "long_1 long_2 long_3 long_4 long_5 long_6 long_7", "root_p256", "good.test", 0, "OK",
         ve::chain_too_long, "chains hold at most eight certificates"},
        {"leaf_p256", "inter_p256_other inter_p256", "root_p256", "good.test", 0, "certificate signature failure",
         std::nullopt, "the search goes on past a same-named issuer whose signature fails"},
        {"leaf_cn_ip", "inter_p256", "root_p256", "good.test", 0, "OK", ve::hostname_mismatch,
         "the commonName is not consulted when the certificate lists an IP address"},
        {"leaf_permitted_wild", "inter_permit_dot", "root_p256", "a.permitted.test", 0, "OK",
         ve::name_constraint_violation, "*.D is not within a permitted .D, which leaves out D itself"},
        {"leaf_excluded_host", "inter_exclude_host", "root_p256", "www.example.com", 0, "OK",
         ve::name_constraint_violation, "a wildcard is excluded when any name it stands for is"},
    };
    // One base time serves both verifiers, so they judge the same second even when a row lies near
    // the edge of a validity period.
    const std::int64_t t0 = pki().made_at();
    for (const auto& c : cases) {
        std::string untrusted;
        // Each name brings its own leading space, so the list can be joined straight onto "cat".
        for (const auto& name : words(c.untrusted)) untrusted += " " + name + ".pem";
        std::string host = c.host;
        // Assume a DNS name first; the option is replaced below when the host turns out to be an
        // address, so a bracketed text never reaches openssl.
        std::string host_option = "-verify_hostname " + host;
        // Cuts one character from each end: "[::1]" has five, and the three from index 1 are
        // "::1".
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        if (detail::ip_literal(host)) host_option = "-verify_ip " + host;
        // The shell's process id in the file name keeps runs at the same time from overwriting
        // each other's bundle. The removal follows a semicolon, so it also happens when
        // verification fails; the command's exit status is then that of rm, which is why the
        // output is examined instead.
        const auto peer = pki().run("cat" + untrusted + " > untrusted-$$.pem && openssl verify -auth_level 1 -CAfile " +
                                    std::string(c.root) + ".pem -untrusted untrusted-$$.pem -purpose sslserver " +
                                    "-attime " + std::to_string(t0 + c.at) + " " + host_option + " " + c.leaf +
                                    ".pem; rm -f untrusted-$$.pem");
        // A bare "OK" could turn up elsewhere in the output, so success is matched with the file
        // name, as in "leaf_rsa.pem: OK".
        const std::string expected_line =
            std::string(c.openssl) == "OK" ? std::string(c.leaf) + ".pem: OK" : std::string(c.openssl);
        // A substring search, because openssl surrounds its error text with other output. A
        // mismatch doesn't stop the loop, so one run shows every row that disagrees.
        EXPECT_NE(peer.output.find(expected_line), std::string::npos)
            << c.leaf << " for " << c.host << ": openssl says\n"
            << peer.output;
        // Gets the host as written in the row, brackets included, so that verify_path has to cope
        // with "[::1]" itself.
        EXPECT_EQ(text_of(verify(c.root, c.leaf, c.untrusted, c.host, t0 + c.at)), text_of(c.ours))
            << c.leaf << " for " << c.host << " " << (c.intended_difference ? c.intended_difference : "");
    }
}

// Twenty certificates sharing a name and a key link each to all the others: the search
// must give up after a bounded number of tries rather than walk 20^7 paths.
TEST(verify_path, look_alike_issuers_do_not_hang_the_search) {
    std::string loops;
    for (int i = 0; i < 20; ++i) loops += " loop_" + std::to_string(i);
    // Store and certificates are loaded before the clock is started, so reading files doesn't
    // count towards the measured time.
    const auto store = store_of("root_p256");
    const auto leaf = pki().load("leaf_loop");
    const auto intermediates = certs_of(loops);
    const auto start = std::chrono::steady_clock::now();
    auto result = store.verify_path(leaf, intermediates, "loop.test", pki().made_at());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    // The table's row with six of these expects no_trusted_issuer instead: the leaf and six
    // intermediates make seven certificates, below the limit of eight, while twenty can exceed it.
    EXPECT_EQ(result.error(), verify_error::chain_too_long);
    // Unbounded, the search tries every ordering of the look-alikes and runs for hours; the
    // bound only tells that from a slow, loaded machine (the search itself takes milliseconds).
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

// Looks at the chain handed back, not only at the verdict: its length, its order and which of
// several candidates were chosen.
TEST(verify_path, returns_the_chain_ending_in_the_store_anchor) {
    const std::int64_t now = pki().made_at();
    // The anchor needed is the second one, so a search that simply took the first would be
    // noticed.
    auto store = store_of("root_rsa root_p256");
    // The first intermediate has the right name but the wrong key; it must be passed over and
    // leave no trace in the result, which holds leaf, intermediate and root.
    auto chain = store.verify_path(pki().load("leaf_p256"), certs_of("inter_p256_other inter_p256"), "good.test", now);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ(chain->back().tbs_der, store.anchors[1].tbs_der);
    EXPECT_EQ(detail::common_name_of((*chain)[1].subject), "inter p256");
    // Both candidates carry the same name, so the check above can't tell them apart; only the key
    // shows that the right one was used.
    EXPECT_EQ((*chain)[1].spki_der, pki().load("inter_p256").spki_der);

    // The leaf itself held as an anchor: a chain of one, no signature checked.
    auto alone = store_of("leaf_p256").verify_path(pki().load("leaf_p256"), {}, "good.test", now);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 1u);

    // A leaf that is a copy of an anchor (its name and key) is judged by the anchor's fields too.
    auto copy = store_of("leaf_p256").verify_path(pki().load("leaf_p256_copy"), {}, "bank.test", now);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), verify_error::hostname_mismatch);

    // Intermediates sent along with the leaf are never a source of trust: with no anchors the same
    // leaf and intermediate that pass elsewhere are refused.
    EXPECT_EQ(trust_store{}.verify_path(pki().load("leaf_p256"), certs_of("inter_p256"), "good.test", now).error(),
              verify_error::no_trusted_issuer);
    // The candidate with the right name and the wrong key is what the search met.
    EXPECT_EQ(verify("root_p256", "leaf_p256", "inter_p256_other", "good.test", now), verify_error::bad_signature);
    // A leaf checked against its own name and dates before any chain is looked for.
    EXPECT_EQ(verify("root_p256", "leaf_p256", "", "good.test", now + 400 * day), verify_error::expired);
}

// The star counts only as the whole leftmost label with at least two labels after it: "*.a.test"
// matches "b.a.test", but "*.test" doesn't match "a.test". In "w*.example.com" it is an ordinary
// character, so that pattern matches only its own text. A trailing dot isn't dropped before
// comparing.
TEST(hostname_matches_pattern, wildcards_stand_for_one_leftmost_label) {
    struct {
        const char* pattern;
        const char* host;
        bool matches;
    } cases[] = {
        {"example.com", "example.com", true},   {"Example.COM", "example.com", true},
        {"", "", true},                         {"*.example.com", "www.example.com", true},
        {"*.example.com", "WWW.Example.com", true}, {"*.example.com", "a.b.example.com", false},
        {"*.example.com", "example.com", false}, {"*.example.com", ".example.com", false},
        {"w*.example.com", "www.example.com", false}, {"w*.example.com", "w*.example.com", true},
        {"www.*.com", "www.example.com", false}, {"*.com", "example.com", false},
        {"*.test", "a.test", false},            {"*.a.test", "b.a.test", true},
        {"*.", "a.", false},                    {"example.com.", "example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::hostname_matches_pattern(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
    }
}

TEST(dns_within, constraints_and_wildcards) {
    struct {
        const char* name;
        const char* constraint;
        bool within;
        bool may_fall_within;  // the test for excluded subtrees
    } cases[] = {
        {"www.example.com", "example.com", true, true},
        {"example.com", "example.com", true, true},
        {"EXAMPLE.com", "example.COM", true, true},
        {"badexample.com", "example.com", false, false},
        {"example.com", ".example.com", false, false},
        {"www.example.com", ".example.com", true, true},
        {"x.b.example.com", "b.example.com", true, true},
        {"anything", "", true, true},
        {"*.example.com", "example.com", true, true},
        {"*.example.com", ".example.com", false, true},
        {"*.example.com", "www.example.com", false, true},
        {"*.example.com", "a.b.example.com", false, false},
        {"*.example.com", "com", true, true},
        {"*.example.com", ".com", true, true},
        {"*.example.com", "other.com", false, false},
        {"*.b.example.com", "example.com", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::dns_within(c.name, c.constraint), c.within) << c.name << " in " << c.constraint;
        EXPECT_EQ(detail::dns_may_fall_within(c.name, c.constraint), c.may_fall_within)
            << c.name << " may fall in " << c.constraint;
    }
}

// The certificate is filled in by hand with just the fields the constraints look at, so neither a
// signature nor the generated set is involved.
TEST(satisfies, ip_and_directory_name_constraints) {
    certificate leaf;
    leaf.subject = {{"2.5.4.10", "pelk"}, {"2.5.4.3", "leaf"}};
    leaf.ip_addresses = {*detail::ip_literal("10.1.2.3")};
    certificate::name_constraints nc;
    nc.permitted_ip = {ze::networking::crypto::testing::from_hex("0a000000ff000000")};
    EXPECT_TRUE(detail::satisfies(leaf, nc, true));
    leaf.ip_addresses = {*detail::ip_literal("11.0.0.1")};
    EXPECT_FALSE(detail::satisfies(leaf, nc, true));
    EXPECT_TRUE(detail::satisfies(leaf, nc, false));  // IP constraints bind the leaf only
    leaf.ip_addresses = {*detail::ip_literal("::1")};
    EXPECT_FALSE(detail::satisfies(leaf, nc, true));  // an IPv6 address is in no IPv4 entry

    certificate::name_constraints dn;
    // A directory name constraint is a leading part of the subject: the organization alone covers
    // any subject that starts with it. Unlike addresses, it is checked with is_leaf false as well.
    dn.permitted_dn = {{{"2.5.4.10", "pelk"}}};
    EXPECT_TRUE(detail::satisfies(leaf, dn, false));
    // The permitted entry above is still in place and still matches, so the refusal shows that
    // exclusion wins.
    dn.excluded_dn = {{{"2.5.4.10", "pelk"}, {"2.5.4.3", "leaf"}}};
    EXPECT_FALSE(detail::satisfies(leaf, dn, false));
    // Without this the next refusal could come from the exclusion instead of the permitted entry
    // under test.
    dn.excluded_dn.clear();
    dn.permitted_dn = {{{"2.5.4.10", "other"}}};
    EXPECT_FALSE(detail::satisfies(leaf, dn, false));
    // An empty subject has no directory name to constrain, so it passes even though the permitted
    // list names something else.
    leaf.subject.clear();
    EXPECT_TRUE(detail::satisfies(leaf, dn, false));
}

// A leaf named only by its commonName has that name checked against the DNS constraints,
// also when the name starts like an address.
TEST(satisfies, a_common_name_that_only_starts_like_an_address_is_constrained) {
    // Permitted and excluded entries are kept in separate objects, so each refusal can be traced
    // to one kind.
    certificate::name_constraints permitted;
    permitted.permitted_dns = {"permitted.test"};
    certificate::name_constraints excluded;
    excluded.excluded_dns = {"evil.example"};
    // The lengths are spelled out because a string built from a plain literal ends at the first
    // zero byte. The first text has 7 characters, the zero and 16 more, hence 24; a wrong count
    // would cut the name or read past the literal.
    for (const auto& cn : {std::string("1.2.3.4\0www.evil.example", 24), std::string("[::1\0]", 6),
                           std::string("1.2.3.4 www.evil.example")}) {
        certificate leaf;
        leaf.subject = {{"2.5.4.3", cn}};
        EXPECT_FALSE(detail::satisfies(leaf, permitted, true)) << cn;
        // The bracketed text doesn't lie under the excluded domain, so only the other two are
        // tested against it.
        if (cn.ends_with("evil.example")) {
            EXPECT_FALSE(detail::satisfies(leaf, excluded, true)) << cn;
        }
    }
    // A common name that is an address from start to end isn't taken as a DNS name, so the DNS
    // constraint has nothing to refuse.
    certificate address;
    address.subject = {{"2.5.4.3", "1.2.3.4"}};
    EXPECT_TRUE(detail::satisfies(address, permitted, true));
}

// The size of the result tells the family. An IPv4 address in IPv6 form keeps its 16 bytes and
// isn't reduced to 4, and a bracket without its partner makes the text no literal at all.
TEST(ip_literal, forms) {
    EXPECT_EQ(detail::ip_literal("10.0.0.1")->size(), 4u);
    EXPECT_EQ(detail::ip_literal("[::1]")->size(), 16u);
    EXPECT_EQ(detail::ip_literal("::ffff:10.0.0.1")->size(), 16u);
    EXPECT_EQ(detail::ip_literal("[FE80::A]")->size(), 16u);
    EXPECT_FALSE(detail::ip_literal("example.com"));
    EXPECT_FALSE(detail::ip_literal("[]"));
    EXPECT_FALSE(detail::ip_literal("10.0.0"));
    EXPECT_FALSE(detail::ip_literal("[10.0.0.1"));
    // A text with any byte that belongs to no literal is none, whatever it begins with.
    const std::string not_literals[] = {
        std::string("1.2.3.4\0evil.example", 20),
        std::string("1.2.3.4\0", 8),
        std::string("[::1\0]", 6),
        std::string("::1\0x", 5),
        "1.2.3.4 ",
        " 1.2.3.4",
        "fe80::1%lo",
        "[1.2.3.4]x",
    };
    for (const auto& text : not_literals) EXPECT_FALSE(detail::ip_literal(text)) << text;
    // 19 is one past the last enumerator. The enum has a fixed underlying type, so the cast is
    // well defined and has to reach the fallback text.
    EXPECT_EQ(to_string(static_cast<verify_error>(19)), "verification failed");
    EXPECT_EQ(to_string(verify_error::name_constraint_violation), "name constraint violation");
}

// openssl counts the certificates in the bundle and the store must hold just as many, so one that
// failed to parse would show. It needs a machine with the bundle at this path.
TEST(trust_store, system_holds_every_bundle_certificate) {
    auto store = trust_store::system();
    ASSERT_TRUE(store) << store.error();
    const auto count =
        ze::test::run_shell("openssl storeutl -noout -certs /etc/ssl/certs/ca-certificates.crt | tail -1");
    EXPECT_EQ(count.output, "Total found: " + std::to_string(store->anchors.size()) + "\n");
    // The first entry must be the file openssl counted above, or the two totals would describe
    // different bundles.
    EXPECT_EQ(trust_store::system_bundles().front(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(trust_store::system_bundles().size(), 6u);
}

// Refusals come first, then a file of mixed content. Opening a FIFO for reading normally blocks
// until a writer appears, so losing that check would show as a test that hangs.
TEST(trust_store, add_pem_file_reads_only_bounded_regular_files) {
    ze::test::scratch_directory dir("pelk-trust");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir / "big.pem").string();
    ze::test::write_file(big, "");
    // 64 << 20 is 67108864, and one more byte puts the file just over the limit. Extending by
    // truncate writes no data, so the file takes hardly any disk space.
    ASSERT_EQ(::truncate(big.c_str(), (std::int64_t{64} << 20) + 1), 0);
    trust_store store;
    const std::string missing = (dir / "missing.pem").string();
    for (const std::string& path : {fifo, big, std::string("/dev/zero"), missing, dir.path().string()}) {
        auto added = store.add_pem_file(path);
        ASSERT_FALSE(added) << path;
        // The five causes share one message, so callers can't tell a missing file from an
        // oversized one.
        EXPECT_EQ(added.error(), "trust_store: cannot open " + path);
    }

    const std::string root = pki().read("root_p256.pem");
    const std::string other = pki().read("root_rsa.pem");
    // Two good certificates enclose a block with another label and one whose body is no
    // certificate. The good one at the end shows that reading goes on after skipped blocks.
    std::string mixed = root + "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n" +
                        "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n" + other;
    ze::test::write_file(dir / "mixed.pem", mixed);
    auto added = store.add_pem_file(dir / "mixed.pem");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, 2u);
    // The same store was used for the refused files, so a total of two also shows that they added
    // nothing.
    EXPECT_EQ(store.anchors.size(), 2u);
    // Text without any block is a success with a count of zero, whereas a CERTIFICATE block with
    // characters outside Base64 is an error.
    EXPECT_EQ(*store.add_pem_bundle("no certificates here"), 0u);
    EXPECT_FALSE(store.add_pem_bundle("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"));
}

}  // namespace
