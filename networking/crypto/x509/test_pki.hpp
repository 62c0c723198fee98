#pragma once
// Test support: certificate sets made by openssl with a script of testdata/, made once per
// build tree and script text and shared by every test process that asks (each test runs as
// its own process, and key generation is the slow part).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "networking/crypto/pem.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::networking::crypto::testing {

class test_pki {
public:
    // The set made by testdata/<script>; a failure to make it fails the test.
    explicit test_pki(const std::string& script) {
        const auto source = std::filesystem::path(PELK_SOURCE_DIR) / "networking/crypto/x509/testdata" / script;
        const std::string text = ze::test::read_file(source);
        EXPECT_FALSE(text.empty()) << source;
        const auto parent = std::filesystem::path(PELK_BINARY_DIR) / "testdata";
        std::filesystem::create_directories(parent);
        dir_ = parent / (std::filesystem::path(script).stem().string() + "-" +
                         std::to_string(std::hash<std::string>{}(text)));
        if (!std::filesystem::exists(dir_ / "made_at")) make(source, parent);
        const std::string made_at = ze::test::read_file(dir_ / "made_at");
        EXPECT_FALSE(made_at.empty()) << dir_;
        if (!made_at.empty()) made_at_ = std::stoll(made_at);
    }

    const std::filesystem::path& dir() const { return dir_; }
    // Unix seconds just after the last certificate was made: every one is valid then.
    std::int64_t made_at() const { return made_at_; }

    std::string read(const std::string& name) const { return ze::test::read_file(dir_ / name); }
    std::vector<std::byte> bytes(const std::string& name) const {
        const std::string text = read(name);
        const auto view = std::as_bytes(std::span(text));
        return {view.begin(), view.end()};
    }

    x509::certificate load(const std::string& name) const {
        auto blocks = pem_decode_all(read(name + ".pem"));
        EXPECT_TRUE(blocks && !blocks->empty()) << name;
        if (!blocks || blocks->empty()) return {};
        auto cert = x509::parse_certificate(blocks->front().der);
        EXPECT_TRUE(cert) << name << ": " << cert.error();
        return cert ? *cert : x509::certificate{};
    }

    // Output and status of a shell command run in the directory.
    ze::test::command_result run(const std::string& command) const {
        return ze::test::run_shell("cd '" + dir_.string() + "' && { " + command + "; }");
    }

private:
    // Made in a scratch directory and renamed into place, so that concurrent test processes
    // never see half a set; the loser of a race drops its copy.
    void make(const std::filesystem::path& source, const std::filesystem::path& parent) {
        std::string pattern = (parent / "pki-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const auto made =
            ze::test::run_shell("cd '" + pattern + "' && sh '" + source.string() + "' && date +%s > made_at");
        ASSERT_EQ(made.status, 0) << made.output;
        std::error_code ec;
        std::filesystem::rename(pattern, dir_, ec);
        if (ec) std::filesystem::remove_all(pattern, ec);
    }

    std::filesystem::path dir_;
    std::int64_t made_at_ = 0;
};

// The PKI of make_ocsp.sh (a CA, its certificates, CRL and OCSP answers), made once per
// test program.
inline const test_pki& ocsp_pki() {
    static const test_pki made("make_ocsp.sh");
    return made;
}

}  // namespace ze::networking::crypto::testing
