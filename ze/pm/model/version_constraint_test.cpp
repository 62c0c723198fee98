/*
 * Tests the version ordering and the constraint checks built on it. Fixed tables pin the segment
 * rules, the accepted operators, the reading of a dependency's constraint and the detection of a
 * second bound. The last test generates pairs of versions, writes them into a Lua script, lets rpm
 * compare them in one run and matches its answers, in order, with those of compare. random_version
 * and mutate supply those pairs.
 */
#include "ze/pm/model/version_constraint.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using ze::pm::dependency_descriptor;
using ze::pm::version_constraint;

// expected is the result of compare(a, b); the loop derives the swapped result from it.
struct ordering {
    const char* a;
    const char* b;
    int expected;
};

// Separators alone decide nothing, so "1.0." equals "1.0". In "1.0.~" the last dot is skipped and
// the tilde then meets the end of "1.0", which puts "1.0" after it.
TEST(version_constraint, compare_orders_segment_by_segment) {
    const ordering cases[] = {
        {"1.2.10", "1.2.9", 1},
        {"1.01", "1.1", 0},
        {"1.0", "1-0", 0},
        {"1.0", "1.0.", 0},
        {"1.0", "1.0.0", -1},
        {"1.0~rc1", "1.0", -1},
        {"1.0~~", "1.0~", -1},
        {"1.0", "1.0.~", 1},
        {"1.0a", "1.0.1", -1},
        {"2.0", "10a", -1},
        {"v1.2", "1.2", -1},
        {"1.2", "1.2a", -1},
        {"ALPHA", "alpha", -1},
        {"", "..", 0},
        {"", "~", 1},
        {"", "", 0},
        {"abc", "abcd", -1},
        {"1_2+3", "1.2.3", 0},
        {"1\xc3\xa9" "2", "1.2", 0},  // bytes above 127 only separate
        {"0000", "0", 0},
        {"00010", "9", 1},
        // Runs longer than any machine integer still compare as numbers.
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"99999999999999999999999", "100000000000000000000000", -1},
        {"1.0~rc1", "1.0~rc2", -1},
        {"1~", "1", -1},
        {"a1", "1", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_constraint::compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which checks the branches for b as well as
        // those for a.
        EXPECT_EQ(version_constraint::compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(version_constraint, operators_and_satisfaction) {
    for (const char* op : {"=", "==", "!=", "<", "<=", ">", ">="}) EXPECT_TRUE(version_constraint::known_operator(op)) << op;
    // Near misses of real operators. The ones with a blank show that the text is not trimmed.
    for (const char* op : {"", "=>", "=<", "!", "<>", "~=", " =", "= ", "==="}) {
        EXPECT_FALSE(version_constraint::known_operator(op)) << op;
        // Equal versions are used on purpose: an unknown operator must give false even where "="
        // or ">=" would hold.
        EXPECT_FALSE(version_constraint::satisfies("1.0", op, "1.0")) << op;
        EXPECT_FALSE(version_constraint::satisfies("", op, "")) << op;
    }

    struct check {
        const char* version;
        const char* op;
        const char* bound;
        bool expected;
    };
    // "1.2" and "1.2.0" differ because the longer one has a further segment, while "1.02" equals
    // "1.2" because leading zeros do not count.
    const check checks[] = {
        {"1.2", "=", "1.2.0", false}, {"1.2", "!=", "1.2.0", true}, {"1.2", "==", "1.02", true},
        {"1.2", "=", "1.2", true},    {"1.1", "<", "1.2", true},    {"1.2", "<", "1.2", false},
        {"1.2", "<=", "1.2", true},   {"1.3", "<=", "1.2", false},  {"1.3", ">", "1.2", true},
        {"1.2", ">", "1.2", false},   {"1.2", ">=", "1.2", true},   {"1.2~rc1", ">=", "1.2", false},
    };
    for (const auto& c : checks) {
        EXPECT_EQ(version_constraint::satisfies(c.version, c.op, c.bound), c.expected)
            << c.version << " " << c.op << " " << c.bound;
    }
}

TEST(version_constraint, dependency_constraints) {
    dependency_descriptor at_least("json >= 1.2");
    EXPECT_TRUE(version_constraint::satisfies("1.2", at_least));
    // 10 is greater than 2 as a number, although "1.10" sorts before "1.2" as text.
    EXPECT_TRUE(version_constraint::satisfies("1.10", at_least));
    EXPECT_FALSE(version_constraint::satisfies("1.1", at_least));

    dependency_descriptor any("json");
    // An empty constraint returns before any comparison, so even an empty version is accepted.
    for (const char* v : {"", "0", "~", "99.9"}) EXPECT_TRUE(version_constraint::satisfies(v, any)) << v;

    // A constraint without a blank is taken whole as the operator, with an empty bound.
    dependency_descriptor raw;
    raw.name = "json";
    raw.constraint = ">=";
    // Against the empty bound "1.0" orders after and "" is equal, so both satisfy ">=", while "~"
    // orders before the end and fails.
    EXPECT_TRUE(version_constraint::satisfies("1.0", raw));
    EXPECT_TRUE(version_constraint::satisfies("", raw));
    EXPECT_FALSE(version_constraint::satisfies("~", raw));
    // The whole text "=>1" is looked up as an operator and is not known.
    raw.constraint = "=>1";
    EXPECT_FALSE(version_constraint::satisfies("1", raw));
}

TEST(version_constraint, one_bound_per_constraint) {
    // Without a blank there is no bound to search, so "" and ">=" pass, and the operator's own
    // characters are not counted.
    for (const char* one : {"", ">= 1.0", "= 1.0-3+b~rc1", ">=", "!= v2_x"}) {
        EXPECT_TRUE(version_constraint::one_bound(one)) << one;
    }
    // Just the part after the first blank is searched: in "== =1" it is the later "=" that gives
    // the second bound away.
    for (const char* more : {">= 1.0, < 1.5", ">= 1.0 < 1.5", "= 1.0,1.1", ">= 1.0 !1.2", "== =1", "> 1>"}) {
        EXPECT_FALSE(version_constraint::one_bound(more)) << more;
    }
}

std::string random_version(std::mt19937& rng) {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.~_+-";
    // Mostly digits and dots so that many pairs share prefixes and reach deep segments.
    static constexpr std::string_view common = "0123456789..~a";
    // A length of 0 is possible, so empty versions are among the samples.
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<int> pick_set(0, 3);
    std::string v;
    for (int n = length(rng); n > 0; --n) {
        // One character in four, on average, comes from the full alphabet.
        std::string_view set = pick_set(rng) == 0 ? alphabet : common;
        v += set[std::uniform_int_distribution<std::size_t>(0, set.size() - 1)(rng)];
    }
    return v;
}

// Randomly edits a version at one place, so that pairs are often close or equal.
std::string mutate(std::string v, std::mt19937& rng) {
    std::string other = random_version(rng);
    // The position may equal the size, which makes the edit an append.
    std::size_t at = v.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, v.size())(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        // Cuts the tail and puts up to two random characters in its place.
        case 0: return v.substr(0, at) + other.substr(0, 2);
        // Inserts at most one character; an empty other leaves the version as it was.
        case 1: return v.substr(0, at) + other.substr(0, 1) + v.substr(at);
        // Deletes one character, or nothing when the position is at the end.
        case 2: return v.substr(0, at) + (at < v.size() ? v.substr(at + 1) : "");
        // An unchanged copy, for which both sides must report equality.
        default: return v;
    }
}

// rpm's own version comparison follows the same segment rules; it is the reference.
TEST(version_constraint, compare_agrees_with_rpm) {
    PELK_REQUIRE_PEER(ze::test::have_program("rpm"), "rpm");

    // A fixed seed repeats the same pairs from run to run with the same standard library.
    std::mt19937 rng(20261214);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 3000; ++i) {
        std::string a = random_version(rng);
        // Even rounds give related pairs that tend to differ late, odd rounds independent ones.
        std::string b = i % 2 == 0 ? mutate(a, rng) : random_version(rng);
        pairs.emplace_back(a, b);
    }

    const ze::test::scratch_directory scratch("pelk-vercmp");
    const auto& dir = scratch.path();
    auto script = dir / "compare.lua";
    {
        // The enclosing block closes the stream, which flushes the script before rpm opens it.
        std::ofstream lua(script);
        lua << "local r = {}\n";
        // rpm reads "-" as the start of a release and refuses an empty version. Since
        // "-" and "_" are both mere separators, and a leading "0." segment common to both
        // sides decides nothing, the rewritten pair orders as the original one does.
        auto for_rpm = [](std::string v) {
            for (auto& c : v) {
                if (c == '-') c = '_';
            }
            return "0." + v;
        };
        for (const auto& [a, b] : pairs) {
            // The alphabets hold no quote or backslash, so the texts can stand unescaped in a Lua
            // string. Appending at #r + 1 keeps the results in the order of pairs, on which the
            // reading loop relies.
            lua << "r[#r + 1] = rpm.vercmp(\"" << for_rpm(a) << "\", \"" << for_rpm(b) << "\")\n";
        }
        lua << "print(table.concat(r, \" \"))\n";
    }
    // The path sits inside shell single quotes and Lua double quotes, so it must contain neither.
    std::string command = "rpm --eval '%{lua: dofile(\"" + script.string() + "\")}'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // The output is read to its end first; closing earlier could cut rpm off while it is still
    // writing.
    int status = ::pclose(pipe);
    ASSERT_EQ(status, 0) << output;

    std::istringstream results(output);
    int mismatches = 0;
    for (const auto& [a, b] : pairs) {
        int expected = 2;
        ASSERT_TRUE(results >> expected) << "rpm gave fewer results than pairs";
        int got = version_constraint::compare(a, b);
        // The count rises for each mismatch, but just the first 20 are printed in detail; the
        // final check reports the total.
        if (got != expected && ++mismatches <= 20) {
            ADD_FAILURE() << "'" << a << "' vs '" << b << "': " << got << ", rpm says " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
