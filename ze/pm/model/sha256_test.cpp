/*
 * Checks the digests against three references: published test vectors, the portable engine and the
 * sha256sum program. The parameterised tests switch the process-wide choice of engine in SetUp and
 * put it back in TearDown, so sha256 itself is used the same way whichever engine runs. Sizes are
 * picked around the places where the code or the algorithm changes path: the 64-byte hash block,
 * its padding and the 65536-byte read block. The plain tests at the end cover a large file and the
 * two ways in which reading a file fails.
 */
#include "ze/pm/model/sha256.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

using ze::pm::sha256;
using ze::test::scratch_directory;
using ze::test::write_file;
using ze::pm::detail::sha256_engine;

// Gives the test instances readable names instead of numbers.
std::string engine_name(const testing::TestParamInfo<sha256_engine>& info) {
    return info.param == sha256_engine::portable ? "portable" : "x86_sha";
}

// Every test runs once per compression engine; the CPU's SHA instructions are skipped
// where it has none.
class sha256_digest : public testing::TestWithParam<sha256_engine> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so on such a CPU the engine is not switched and restore_
        // stays false.
        if (!ze::pm::detail::sha256_engine_supported(GetParam())) GTEST_SKIP() << "this CPU has no SHA instructions";
        previous_ = ze::pm::detail::sha256_use_engine(GetParam());
        restore_ = true;
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp too; without the flag it would then set an engine
        // that was never saved.
        if (restore_) ze::pm::detail::sha256_use_engine(previous_);
    }

private:
    sha256_engine previous_ = sha256_engine::portable;
    bool restore_ = false;
};

INSTANTIATE_TEST_SUITE_P(engines, sha256_digest, testing::Values(sha256_engine::portable, sha256_engine::x86_sha),
                         engine_name);

// Repeatable test data: mt19937 gives the same sequence for the same seed everywhere, so a failing
// size fails again on the next run. Of each number only the low byte is kept.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    return bytes;
}

TEST_P(sha256_digest, standard_vectors) {
    struct vector {
        std::string text;
        const char* digest;
    };
    const vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(sha256::of(v.text), v.digest) << v.text.size() << " bytes";
        // Fed in uneven pieces, the digest is the same.
        sha256 pieces;
        // The steps run 1, 4, 13, 40, 24, 73 and so on. The remainder plus one lies between 1 and
        // 97, so the loop always advances, and substr cuts the last piece at the end of the text:
        // "abc" is fed as "a" and "bc".
        for (std::size_t at = 0, step = 1; at < v.text.size(); at += step, step = step * 3 % 97 + 1) {
            pieces.update(std::string_view(v.text).substr(at, step));
        }
        EXPECT_EQ(pieces.hex(), v.digest) << v.text.size() << " bytes in pieces";
    }
}

TEST_P(sha256_digest, updates_chain_and_hex_starts_afresh) {
    sha256 digest;
    // The empty update in the middle must not change the digest.
    EXPECT_EQ(digest.update("a").update("").update("bc").hex(), sha256::of("abc"));
    // No update since the last hex(), so this is the digest of the empty text and not of "abc"
    // again.
    EXPECT_EQ(digest.hex(), sha256::of(""));
    digest.update("ab");
    EXPECT_EQ(digest.hex(), sha256::of("ab"));
}

// The engines agree on every length around the block and padding boundaries, fed whole
// or byte by byte.
TEST_P(sha256_digest, agrees_with_portable_engine_on_every_length) {
    // 300 bytes span more than four 64-byte blocks, so each possible fill of the last block comes
    // up several times.
    std::string data = pattern_bytes(300, 7);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::string_view text(data.data(), n);
        std::string mine = sha256::of(text);
        sha256 bytewise;
        for (char c : text) bytewise.update(std::string_view(&c, 1));
        EXPECT_EQ(bytewise.hex(), mine) << n;
        // Switches to the portable engine for the reference alone and puts the tested engine back
        // before the next length. In the portable run both digests come from the same engine, and
        // only the bytewise comparison adds something.
        auto previous = ze::pm::detail::sha256_use_engine(sha256_engine::portable);
        std::string reference = sha256::of(text);
        ze::pm::detail::sha256_use_engine(previous);
        EXPECT_EQ(mine, reference) << n;
    }
}

std::string sha256sum(const std::filesystem::path& file) {
    // The single quotes keep spaces in the path together; the path itself must hold no single
    // quote.
    std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? std::string(line) : std::string();
    ::pclose(pipe);
    // sha256sum prints the digest first and the file name after it. If it printed nothing, the
    // result is empty and the caller's comparison fails.
    return out.substr(0, 64);
}

TEST_P(sha256_digest, files_match_sha256sum) {
    PELK_REQUIRE_PEER(ze::test::have_program("sha256sum"), "coreutils");
    scratch_directory dir("pelk-sha256");
    // One byte below, at and above the read block of of_descriptor, then a file that needs three
    // full blocks and one byte more.
    std::vector<std::size_t> sizes = {0, 65535, 65536, 65537, 3 * 65536 + 1};
    // Padding takes at least 9 bytes, so 55 bytes still fit one 64-byte block (55 + 9 = 64) and 56
    // need a second one.
    for (std::size_t n = 55; n <= 65; ++n) sizes.push_back(n);
    for (std::size_t size : sizes) {
        auto file = dir.path() / ("f" + std::to_string(size));
        write_file(file, pattern_bytes(size, static_cast<unsigned>(size)));
        EXPECT_EQ(sha256::of_file(file), sha256sum(file)) << size << " bytes";
    }
}

TEST(sha256, large_file_matches_sha256sum) {
    PELK_REQUIRE_PEER(ze::test::have_program("sha256sum"), "coreutils");
    scratch_directory dir("pelk-sha256");
    auto file = dir.path() / "large";
    {
        // The inner scope closes the stream, so the 100 MiB are written out before the file is
        // hashed.
        std::ofstream out(file, std::ios::binary);
        std::string chunk = pattern_bytes(1 << 20, 3);
        for (int i = 0; i < 100; ++i) {
            chunk[static_cast<std::size_t>(i)] ^= 0x5a;  // no two megabytes alike
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    EXPECT_EQ(sha256::of_file(file), sha256sum(file));
}

// A digest of nothing, or of what was read before a failure, would pass for the file's
// digest: both failures raise instead.
TEST(sha256, unreadable_files_raise) {
    scratch_directory dir("pelk-sha256");
    auto missing = dir.path() / "missing";
    try {
        sha256::of_file(missing);
        ADD_FAILURE() << "no exception for a missing file";
    } catch (const ze::pm::runtime_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open " + missing.string() +
                                             " to compute its SHA-256 digest: No such file or directory");
    }
    try {
        // A directory can be opened for reading, but read() on it fails, which reaches the second
        // error path.
        sha256::of_file(dir.path());
        ADD_FAILURE() << "no exception for a directory";
    } catch (const ze::pm::runtime_exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read " + dir.path().string() + " to compute its SHA-256 digest: Is a directory");
    }
    auto empty = dir.path() / "empty";
    write_file(empty, "");
    // An empty file is no failure: the first read() reports the end, and the digest is that of the
    // empty text.
    EXPECT_EQ(sha256::of_file(empty), sha256::of(""));
}

}  // namespace
