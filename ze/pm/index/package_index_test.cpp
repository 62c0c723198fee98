#include "ze/pm/index/package_index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ze::pm::index::package_index;

TEST(package_index, name_valid) {
    const std::string longest(64, 'a');
    struct row {
        std::string name;
        bool valid;
    };
    const row rows[] = {
        {"fmt", true},
        {"0lint", true},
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
    for (const auto& r : rows) EXPECT_EQ(package_index::name_valid(r.name), r.valid) << r.name;
}

}  // namespace
