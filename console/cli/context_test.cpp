/*
 * Pins down how a context stores, replaces and returns values: the error for a missing name, the
 * lasting provided mark, the stored form of each kind of value and the link to the caller's stop
 * source. Most cases write with set and read back with get, and one looks into the stored variant
 * directly.
 */
#include "console/cli/context.hpp"
#include "console/cli/context_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

namespace cli = ze::console::cli;
using ze::test::fresh_context;

TEST(Context, ReadingAMissingNameNamesIt) {
    fresh_context f;
    EXPECT_FALSE(f.ctx.has("jobs"));
    try {
        f.ctx.get<int>("jobs");
        ADD_FAILURE() << "no error";
    } catch (const cli::context_error& e) {
        EXPECT_STREQ(e.what(), "ze::console::cli::context::get: no value stored for 'jobs'");
    }
    EXPECT_THROW(f.ctx.get<std::vector<int>>(""), cli::context_error);
}

TEST(Context, ProvidedIsNeverTakenBack) {
    fresh_context f;
    f.ctx.set<int>("n", 5, true);
    f.ctx.set<int>("n", 7, false);
    // The second set replaces the value but passes false, which adds no mark and removes none.
    EXPECT_EQ(f.ctx.get<int>("n"), 7);
    EXPECT_TRUE(f.ctx.was_provided("n"));
    // The empty string is a name like any other once something is stored under it.
    f.ctx.set<std::string>("", "empty name", false);
    EXPECT_TRUE(f.ctx.has(""));
    EXPECT_FALSE(f.ctx.was_provided(""));
}

TEST(Context, ValuesKeepTheirStoredForm) {
    fresh_context f;
    f.ctx.set<int>("neg", -1, false);
    EXPECT_EQ(std::get<long>(*f.ctx.values.property_get_variant("neg")), -1L);  // a 64-bit integer
    EXPECT_EQ(f.ctx.get<int>("neg"), -1);

    f.ctx.set<std::vector<bool>>("bits", {true, false, true}, true);
    EXPECT_EQ(f.ctx.get<std::vector<bool>>("bits"), (std::vector<bool>{true, false, true}));
    f.ctx.set<std::vector<int>>("nums", {3, -4}, true);
    EXPECT_EQ(f.ctx.get<std::vector<int>>("nums"), (std::vector<int>{3, -4}));

    f.ctx.set<std::vector<std::string>>("list", {}, false);
    EXPECT_TRUE(f.ctx.get<std::vector<std::string>>("list").empty());
    // An empty vector is still stored as a list, so reading it as a string throws instead of
    // giving an empty text.
    EXPECT_THROW(f.ctx.get<std::string>("list"), std::bad_variant_access);
    f.ctx.set<bool>("flag", true, true);
    EXPECT_THROW(f.ctx.get<std::string>("flag"), std::bad_variant_access);
    f.ctx.set<std::string>("flag", "now text", false);  // a later set replaces any alternative
    EXPECT_EQ(f.ctx.get<std::string>("flag"), "now text");
}

TEST(Context, SharesTheStopStateOfItsIo) {
    std::ostringstream out;
    std::stop_source source;
    cli::context ctx(cli::io{&out, &out, source.get_token(), 0});
    EXPECT_FALSE(ctx.io.stop.stop_requested());
    // The request comes after the context was built, which shows that its copy of the token still
    // shares state with the source.
    source.request_stop();
    EXPECT_TRUE(ctx.io.stop.stop_requested());
}
