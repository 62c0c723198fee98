/*
 * Runs a table of names through package_name::valid, holds plain_valid to the same verdict for
 * names without a leading "@", and then checks how unscoped strips a scope.
 */
#include "ze/pm/model/package_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ze::pm::package_name;

TEST(package_name, plain_and_scoped_names) {
    const std::string longest(64, 'a');
    struct row {
        std::string name;
        bool valid;
    };
    const row rows[] = {
        {"fmt", true},
        {"0lint", true},
        {"0ad", true},
        {"c++.fmt-check_2", true},
        {"x", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"Fmt", false},
        {"-fmt", false},
        {"_fmt", false},
        {".fmt", false},
        {"+fmt", false},
        {"fmt lib", false},
        {"fmt/x", false},
        {"@acme/json", true},
        {"@acme", false},
        {"@/json", false},
        {"@acme/", false},
        {"@Acme/json", false},
        {"@acme/json/x", false},
        {"@acme/-json", false},
        {"@" + longest + "/" + longest, true},
        {"@@acme/json", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(package_name::valid(r.name), r.valid) << r.name;
        // valid hands a name without "@" straight to plain_valid, so the two must agree. Scoped
        // rows are left out because plain_valid refuses "@" and "/".
        if (!r.name.starts_with('@')) {
            EXPECT_EQ(package_name::plain_valid(r.name), r.valid) << r.name;
        }
    }
    EXPECT_EQ(package_name::unscoped("@acme/zlib"), "zlib");
    EXPECT_EQ(package_name::unscoped("zlib"), "zlib");
    // Without a slash there is no scope to strip, so the text comes back whole.
    EXPECT_EQ(package_name::unscoped("@acme"), "@acme");
}

}  // namespace
