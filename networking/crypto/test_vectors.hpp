#pragma once
// Test support for the cryptography: hex, and the Wycheproof files under testdata/.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "tests/support/file_text.hpp"

namespace ze::networking::crypto::testing {

using json = ze::core::serialization::ordered_json;

inline std::vector<std::byte> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return unsigned(c - '0');
        if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
        ADD_FAILURE() << "not a hex digit: " << c;
        return 0;
    };
    std::vector<std::byte> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
    return out;
}

inline std::string to_hex(std::span<const std::byte> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::byte b : bytes) {
        out.push_back(digits[unsigned(b) >> 4]);
        out.push_back(digits[unsigned(b) & 15]);
    }
    return out;
}

inline std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

inline std::vector<std::byte> hex_field(const json& test, std::string_view key) { return from_hex(test[key].as_string()); }

// A Wycheproof file of testdata/wycheproof/. A missing or unreadable file fails the test
// (and gives an empty document), never skips it.
inline json load_wycheproof(std::string_view name) {
    const auto path = std::filesystem::path(PELK_SOURCE_DIR) / "networking/crypto/testdata/wycheproof" / name;
    const std::string text = ze::test::read_file(path);
    if (text.empty()) {
        ADD_FAILURE() << "missing test vectors " << path;
        return {};
    }
    return json::parser(text).value(0);
}

// Calls check(group, test) for every test of the file, then checks that exactly the file's
// numberOfTests ran.
template <class F>
void for_each_wycheproof_test(std::string_view name, F&& check) {
    const json root = load_wycheproof(name);
    if (!root.is_object()) return;
    std::int64_t ran = 0;
    for (const json& group : root["testGroups"].as_array()) {
        for (const json& test : group["tests"].as_array()) {
            SCOPED_TRACE(std::string(name) + " tcId " + std::to_string(std::get<std::int64_t>(test["tcId"].value)) +
                         " " + test["comment"].as_string());
            check(group, test);
            ++ran;
        }
    }
    EXPECT_EQ(ran, std::get<std::int64_t>(root["numberOfTests"].value)) << name;
}

}  // namespace ze::networking::crypto::testing
