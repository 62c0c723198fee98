#pragma once
// Test support for the public-key tests: running openssl in a scratch directory and
// reading the numbers of its text dumps.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "networking/crypto/test_vectors.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::networking::crypto::testing {

class openssl_peer {
public:
    openssl_peer() : dir_("pelk-openssl") {}

    const std::filesystem::path& dir() const { return dir_.path(); }

    // The output of the command, run in the directory; a failure fails the test.
    std::string run(const std::string& command) const {
        auto r = ze::test::run_shell("cd '" + dir().string() + "' && " + command);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
        return r.output;
    }

    void write(const std::string& name, std::span<const std::byte> bytes) const {
        ze::test::write_file(dir() / name, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    std::vector<std::byte> read(const std::string& name) const {
        std::string text = ze::test::read_file(dir() / name);
        auto bytes = std::as_bytes(std::span(text));
        return {bytes.begin(), bytes.end()};
    }

private:
    ze::test::scratch_directory dir_;
};

// The bytes of the hexadecimal block after `label` in an `openssl pkey -text` dump (the
// colon-separated lines up to the next line without them), leading zero bytes kept.
inline std::vector<std::byte> text_dump_field(const std::string& text, const std::string& label) {
    std::size_t at = text.find("\n" + label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << label << " in\n" << text;
        return {};
    }
    at = text.find('\n', at + 1);
    std::string hex;
    while (at + 1 < text.size() && text[at + 1] == ' ') {
        std::size_t end = text.find('\n', at + 1);
        for (char ch : text.substr(at + 1, end - at - 1))
            if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(ch);
        at = end;
    }
    return from_hex(hex);
}

}  // namespace ze::networking::crypto::testing
