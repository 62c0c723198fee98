/*
 * Pins down the text the formatter produces by comparing whole strings, so one changed space or
 * digit fails a test. The cases go by argument kind: strings and braces, integers, floating point,
 * then time points. The last test feeds patterns through runtime_format, where a mismatch with the
 * arguments must surface as format_error. No test shares state with another.
 */
#include "core/text/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using ze::core::text::format;
using ze::core::text::format_error;
using ze::core::text::runtime_format;

TEST(format, fields_braces_and_strings) {
    EXPECT_EQ(format("plain"), "plain");
    EXPECT_EQ(format("{{\"file\": \"path\"}}"), "{\"file\": \"path\"}");
    EXPECT_EQ(format("{} asks for {} from {}", std::string("app"), "lib", std::string_view("url")),
              "app asks for lib from url");
    EXPECT_EQ(format("{1}-{0}", 1, 2), "2-1");
    // Padding that cannot be split evenly puts the extra fill on the right: width 7 less two
    // letters leaves five stars, two before and three after.
    EXPECT_EQ(format("[{:>6}] [{:<6}] [{:^6}] [{:*^7}]", "ab", "ab", "ab", "ab"),
              "[    ab] [ab    ] [  ab  ] [**ab***]");
    EXPECT_EQ(format("{:.2}", "abcdef"), "ab");
    EXPECT_EQ(format("{}", std::filesystem::path("/a b/c")), "/a b/c");
    EXPECT_EQ(format("{} {}", true, 'x'), "true x");
}

TEST(format, integers) {
    EXPECT_EQ(format("{:016x}", std::uint64_t{0xbb895aed39596733}), "bb895aed39596733");
    EXPECT_EQ(format("{:016x}", 255u), "00000000000000ff");
    EXPECT_EQ(format("{:#x} {:X} {:o} {:b}", 255, 255, 8, 5), "0xff FF 10 101");
    EXPECT_EQ(format("{:+} {} {:5} {:<5}|", 3, -3, 42, 42), "+3 -3    42 42   |");
    // The width counts the sign, and the zeros go between it and the digits.
    EXPECT_EQ(format("{:05}", -42), "-0042");
    EXPECT_EQ(format("{}", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(format("{}", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(format, floating_point) {
    EXPECT_EQ(format("{}", 0.1), "0.1");
    EXPECT_EQ(format("{}", 1e300), "1e+300");
    EXPECT_EQ(format("{:.3f}", 2.0), "2.000");
    // Rounding carries through every digit, so the result gains one before the point.
    EXPECT_EQ(format("{:.1f}%", 99.95), "100.0%");
    EXPECT_EQ(format("{}", -0.0), "-0");
    EXPECT_EQ(format("{:8.2f}|", 3.14159), "    3.14|");
}

TEST(format, time_points) {
    using namespace std::chrono;
    sys_time<milliseconds> t = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89};
    EXPECT_EQ(format("{:%FT%T}", t), "2026-03-04T05:06:07.089");
    // %T prints as many decimals as the time point's precision, so flooring to seconds removes the
    // fraction.
    EXPECT_EQ(format("{:%FT%T}Z", floor<seconds>(t)), "2026-03-04T05:06:07Z");
    EXPECT_EQ(format("{:%Y%m%d %H:%M}", t), "20260304 05:06");
    // One millisecond before the epoch must round down to the previous day; cutting towards zero
    // would give 1970-01-01 and a negative time.
    sys_time<milliseconds> before_epoch{milliseconds{-1}};
    EXPECT_EQ(format("{:%FT%T}", before_epoch), "1969-12-31T23:59:59.999");
}

TEST(format, runtime_patterns_that_do_not_match_throw) {
    EXPECT_THROW(runtime_format("{} {}", 1), format_error);
    EXPECT_THROW(runtime_format("{", 1), format_error);
    EXPECT_THROW(runtime_format("}", 1), format_error);
    EXPECT_THROW(runtime_format("{:q}", 1), format_error);
    EXPECT_THROW(runtime_format("{:d}", "text"), format_error);
    // A matching pattern still formats, so the throws above come from the patterns themselves.
    EXPECT_EQ(runtime_format("{} and {}", 1, "two"), "1 and two");
}

}  // namespace
