/*
 * Checks the pkt-line reader and writer against literal byte strings. The helper gives a fresh
 * reader the pieces in order and records each handler call as text, so one comparison covers the
 * kinds, the payloads and their order.
 */
#include "ze/pm/git/pkt_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ze/pm/model/runtime_exception.hpp"

namespace {

using ze::pm::web::pkt_reader;

// Every packet as "kind:payload", from feeding the pieces one after another.
std::vector<std::string> packets(const std::vector<std::string>& pieces) {
    std::vector<std::string> seen;
    pkt_reader reader([&](std::int32_t kind, std::string_view payload) {
        // The view points into the reader's buffer, so its bytes are copied before the handler
        // returns.
        seen.push_back(std::to_string(kind) + ":" + std::string(payload));
    });
    for (const auto& piece : pieces) reader.feed(piece);
    return seen;
}

TEST(PktReader, CutsPacketsAcrossPieces) {
    using list = std::vector<std::string>;
    const struct {
        list pieces;
        list expected;
    } cases[] = {
        {{"0000"}, {"0:"}},
        {{"0004"}, {"-1:"}},
        {{"0001000200030000"}, {"1:", "2:", "3:", "0:"}},
        {{"0009hel", "lo0000"}, {"-1:hello", "0:"}},
        {{"000"}, {}},
        {{"000", "a", "hello!"}, {"-1:hello!"}},
        {{"000Ahello!"}, {"-1:hello!"}},  // upper-case digits
        {{"0", "0", "0", "5", "x"}, {"-1:x"}},
        {{std::string("0008\0\1\2\3", 8)}, {"-1:" + std::string("\0\1\2\3", 4)}},
    };
    for (const auto& c : cases) EXPECT_EQ(packets(c.pieces), c.expected) << testing::PrintToString(c.pieces);
}

TEST(PktReader, RefusesLengthsThatAreNotHexadecimal) {
    // Each text has a bad character among its first four. A sign, a leading blank and 0x are here
    // because general number parsers may accept them.
    for (const std::string bad : {"00zz", "-001", " 004", "0x04", "00g4x"}) {
        EXPECT_THROW(
            {
                try {
                    packets({bad});
                } catch (const ze::pm::runtime_exception& e) {
                    EXPECT_STREQ(e.what(), "the server sent a malformed pkt-line");
                    // Rethrown so that EXPECT_THROW still sees the exception after its message was
                    // compared.
                    throw;
                }
            },
            ze::pm::runtime_exception)
            << bad;
    }
}

TEST(PktReader, LineWritesTheLengthInFourLowerCaseDigits) {
    EXPECT_EQ(pkt_reader::line(""), "0004");
    EXPECT_EQ(pkt_reader::line("command=ls-refs\n"), "0014command=ls-refs\n");
    // 0xfb is 251 bytes; the length field's own 4 make it 255, or 00ff.
    EXPECT_EQ(pkt_reader::line(std::string(0xfb, 'x')).substr(0, 4), "00ff");
    EXPECT_EQ(pkt_reader::line(std::string(pkt_reader::max_payload, 'x')).substr(0, 4), "ffff");
    EXPECT_THROW(pkt_reader::line(std::string(pkt_reader::max_payload + 1, 'x')), ze::pm::runtime_exception);
}

}  // namespace
