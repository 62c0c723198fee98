/*
 * Checks which index each variant alternative has, that nested values copy deeply, and how the map
 * replaces, erases and visits entries. Values are built through variant's inherited constructors
 * and read back with std::get, so the tests depend on the exact type held.
 */
#include "core/containers/map.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

using ze::core::containers::map;
using ze::core::containers::variant;

TEST(Variant, AlternativesKeepTheirIndex) {
    struct row {
        variant value;
        std::size_t index;
    };
    // The argument's exact type picks the alternative: a plain 7 is an int at index 7, so long and
    // unsigned long need their explicit forms.
    const row rows[] = {
        {variant(true), 0},
        {variant(long{-1}), 1},
        {variant(static_cast<unsigned long>(1)), 2},
        {variant(1.5), 3},
        {variant(std::string("s")), 4},
        {variant(variant::list{}), 5},
        {variant(variant::map{}), 6},
        {variant(7), 7},
        {variant(nullptr), 8},
    };
    for (const auto& r : rows) EXPECT_EQ(r.value.index(), r.index);
}

TEST(Variant, CopiesNestedValuesDeeply) {
    variant inner = variant::map{{"k", variant(variant::list{variant(1), variant(std::string("x"))})}};
    variant copy = inner;
    // The copy's list grows to three elements; with shared storage, inner would show three as
    // well.
    std::get<variant::list>(std::get<variant::map>(copy).at("k")).push_back(variant(nullptr));
    EXPECT_EQ(std::get<variant::list>(std::get<variant::map>(inner).at("k")).size(), 2u);
    EXPECT_FALSE(copy == inner);
    EXPECT_THROW(std::get<long>(variant(std::string("text"))), std::bad_variant_access);
}

TEST(Map, StoresReplacesAndErases) {
    map m;
    EXPECT_FALSE(m.has("a"));
    EXPECT_FALSE(m.get("a").has_value());
    m.set("a", variant(variant::list{variant(1)}));
    m.set("a", variant(std::string("now text")));
    ASSERT_TRUE(m.get("a").has_value());
    EXPECT_EQ(std::get<std::string>(*m.get("a")), "now text");
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.erase("a"));
    EXPECT_FALSE(m.has("a"));
}

TEST(Map, VisitsInByteOrderAndRefusesAnEmptyFunction) {
    map m;
    // std::string compares bytes as unsigned, so the key starting with 0xC3 comes after the ASCII
    // ones.
    for (const char* key : {"b", "B", "a", "\xc3\xa9", "A"}) m.set(key, variant(true));
    std::string order;
    m.for_each([&order](const std::string& key, const variant&) { order += key + ","; });
    EXPECT_EQ(order, "A,B,a,b,\xc3\xa9,");
    EXPECT_THROW(m.for_each({}), std::bad_function_call);
    // With no entry to visit, the empty function is not called and nothing throws.
    map empty;
    EXPECT_NO_THROW(empty.for_each({}));
}
