/*
 * Checks the base64 encoder and decoder in three ways: fixed pairs run in both directions,
 * hand-picked odd layouts and bad characters for the decoder alone, and random buffers compared
 * with the system's base64 tool. Two small helpers convert between text and bytes, so the tables
 * can be written as strings. The comparison with the tool passes its data through files in a
 * scratch directory.
 */
#include "core/serialization/base64.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using ze::core::serialization::base64_decode;
using ze::core::serialization::base64_encode;

// The result is a view, so the text must outlive it.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::string text_of(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Base64, StandardVectorsBothWays) {
    // The lengths from 0 to 6 cover each tail the encoder can meet. The entries with high bytes
    // reach the last two letters of the alphabet: FB FF gives the indices 62, 63 and 60, hence
    // "+/8=". The zero bytes need an explicit length, as a string built from a bare literal would
    // end at the first of them.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\x00\x00", 3), "AAAA"},     {"\xff\xfe\xfd", "//79"},  {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
        auto decoded = base64_decode(encoded);
        // The message is evaluated only when the assertion fails; calling error() on a successful
        // result would throw.
        ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), plain);
    }
}

TEST(Base64, DecoderIsLenientAboutLayout) {
    // "Z" and the last letter of "Zm9vY" each leave only six bits, too few for a byte, so they add
    // nothing to the output.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zg", "f"},
        {"Zg=", "f"},
        {"Zg===", "f"},
        {"Zh==", "f"},  // the two low bits are dropped unchecked
        {"Z", ""},
        {"", ""},
        {"=", ""},
        {"====", ""},
        {" Zm\n9\r\nv\t", "foo"},
        {"Z m 9 v", "foo"},
        {"Zg== \r\n", "f"},
        {"Zg= =\n=", "f"},
        {"Zm9vYmFy\nZm9v\n", "foobarfoo"},
        {"Zm9vY", "foo"},
    };
    for (const auto& [text, plain] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << "«" << text << "»: " << decoded.error();
        EXPECT_EQ(text_of(decoded.value()), plain) << "«" << text << "»";
    }
}

TEST(Base64, DecoderIsStrictAboutCharacters) {
    // Form feed and vertical tab are not among the blanks the decoder skips. The decoder looks at
    // single bytes, so a two-byte UTF-8 character is reported by its first byte alone. The length
    // 29 is 27 characters up to and including the opening quote, the null byte and the closing
    // quote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zg==Zg==", "base64: data after padding"},
        {"Zg==\f", "base64: data after padding"},
        {"Zg=x", "base64: data after padding"},
        {"Zg=-", "base64: data after padding"},
        {"Zg\f", "base64: illegal character '\f'"},
        {"Zg\v==", "base64: illegal character '\v'"},
        {"ab-c", "base64: illegal character '-'"},
        {"ab_c", "base64: illegal character '_'"},
        {"Zm9v.", "base64: illegal character '.'"},
        {"Zm\xc3\xa9", "base64: illegal character '\xc3'"},
        {std::string("Zm\0v", 4), std::string("base64: illegal character '\0'", 29)},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded.has_value()) << "«" << text << "»";
        EXPECT_EQ(decoded.error(), error);
    }
}

// The system's base64 tool agrees on random buffers of every small length and a few large ones.
TEST(Base64, AgreesWithTheBase64Tool) {
    PELK_REQUIRE_PEER(ze::test::have_program("base64"), "coreutils");
    namespace fs = std::filesystem;
    const ze::test::scratch_directory scratch("base64-test");
    const fs::path& dir = scratch.path();
    // A fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937_64 rng(4648);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n < 20; ++n) sizes.push_back(n);
    // 255, 256 and 257 leave the remainders 0, 1 and 2 when divided by three, so each kind of tail
    // is also met after many full groups.
    for (std::size_t n : {255, 256, 257, 4096, 100000}) sizes.push_back(n);
    for (std::size_t n : sizes) {
        std::string plain(n, '\0');
        for (char& c : plain) c = static_cast<char>(rng());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream(dir / "in", std::ios::binary) << plain;

        auto run = [&](const std::string& options) {
            std::string command = "base64 " + options + " '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
            // EXPECT is needed here, as ASSERT returns without a value and this lambda returns a
            // string.
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            std::ifstream in(dir / "out", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        // With -w0 the tool writes neither line breaks nor a final newline, so its output can be
        // compared byte for byte.
        std::string unwrapped = run("-w0");
        std::string encoded = base64_encode(bytes_of(plain));
        EXPECT_EQ(encoded, unwrapped) << "size " << n;
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(text_of(*decoded), plain) << "size " << n;

        // The tool's default output, wrapped at 76 columns with a final newline, decodes too.
        auto wrapped = base64_decode(run(""));
        ASSERT_TRUE(wrapped) << wrapped.error();
        EXPECT_EQ(text_of(*wrapped), plain) << "size " << n;
    }
}

}  // namespace
