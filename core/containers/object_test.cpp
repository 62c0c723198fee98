/*
 * Exercises object through its public calls: setting and taking values while on_change announces
 * the keys, iterating over a snapshot, assigning between objects, and visiting values in place.
 * Callbacks record into plain locals that are compared straight after the calls, so the tests
 * count on emission having finished when a set or take returns.
 */
#include "core/containers/object.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

using ze::core::containers::object;
using ze::core::containers::variant;

namespace {
// The loop calls begin once, so the keys come from a single snapshot, in key order.
std::vector<std::string> keys_of(const object& o) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : o) keys.push_back(key);
    return keys;
}
}  // namespace

TEST(Object, StoresReplacesAndAnnouncesEverySet) {
    object o;
    std::vector<std::string> announced;
    o.on_change.connect([&announced](std::string key) { announced.push_back(std::move(key)); });

    EXPECT_FALSE(o.property_get_variant("k").has_value());
    o.property_set("k", variant(variant::list{variant(1), variant(2)}));
    o.property_set("k", std::string("x"));
    o.property_set("k", std::string("x"));  // same value: announced again
    auto value = o.property_get_variant("k");
    ASSERT_TRUE(value.has_value());
    // Index 4 is std::string: the list stored first, index 5, was replaced together with its type.
    EXPECT_EQ(value->index(), 4u);
    EXPECT_EQ(std::get<std::string>(*value), "x");
    EXPECT_EQ(announced, (std::vector<std::string>{"k", "k", "k"}));
}

TEST(Object, CallbacksMayReadAndSetTheSameObject) {
    object o;
    o.on_change.connect([&o](std::string key) {
        // Setting b emits again from inside this callback; the key check ends the recursion there.
        if (key == "a") o.property_set("b", std::string("seen " + std::get<std::string>(*o.property_get_variant("a"))));
    });
    o.property_set("a", std::string("1"));
    EXPECT_EQ(std::get<std::string>(*o.property_get_variant("b")), "seen 1");
}

TEST(Object, IteratesASnapshotInByteOrder) {
    object o;
    for (const char* key : {"b", "a", "C", "_"}) o.property_set(key, std::string(key));
    std::vector<std::string> seen;
    for (auto it = o.begin(); it != o.end(); ++it) {
        seen.push_back(it->first);
        // This key sorts after the others, so an iteration over the live map would reach it and
        // seen would hold a fifth entry.
        o.property_set("z-added-while-iterating", std::string("x"));  // not in this snapshot
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"C", "_", "a", "b"}));
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"C", "_", "a", "b", "z-added-while-iterating"}));
    object empty;
    // begin holds a snapshot with no entries and end holds no snapshot; both count as the end, so
    // they compare equal.
    EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(Object, AssignmentsMoveValuesButNotCallbacks) {
    object source;
    object target;
    int source_calls = 0;
    int target_calls = 0;
    source.on_change.connect([&](std::string) { ++source_calls; });
    target.on_change.connect([&](std::string) { ++target_calls; });
    source.property_set("s", std::string("1"));
    target.property_set("t", std::string("2"));

    // Assignment replaces the whole content: t is gone, not merged with s.
    target = source;
    EXPECT_EQ(keys_of(target), std::vector<std::string>{"s"});
    EXPECT_EQ(keys_of(source), std::vector<std::string>{"s"});
    target = std::move(source);
    EXPECT_EQ(keys_of(target), std::vector<std::string>{"s"});
    EXPECT_TRUE(keys_of(source).empty());
    EXPECT_EQ(source_calls, 1);  // assignments emit nothing
    EXPECT_EQ(target_calls, 1);

    // The moved-from source stays usable too, and each count goes from 1 to 2.
    target.property_set("again", std::string("3"));
    source.property_set("again", std::string("3"));
    EXPECT_EQ(source_calls, 2);  // each keeps its own callbacks
    EXPECT_EQ(target_calls, 2);
}

TEST(Object, CrossAssignmentFromTwoThreadsDoesNotDeadlock) {
    object a;
    object b;
    a.property_set("a", std::string("1"));
    b.property_set("b", std::string("2"));
    std::thread one([&] {
        // The two threads name the same two mutexes in opposite order; locking them one after the
        // other could leave each thread waiting for the other.
        for (int i = 0; i < 2000; ++i) a = b;
    });
    std::thread two([&] {
        for (int i = 0; i < 2000; ++i) b = a;
    });
    one.join();
    two.join();
    // Both objects start with one key and each assignment replaces the whole map, so one key
    // remains whichever thread finishes last.
    EXPECT_EQ(keys_of(a).size(), 1u);
}

TEST(Object, VisitsTakesAndMovesValuesInWithoutCopies) {
    object o;
    std::vector<std::string> announced;
    o.on_change.connect([&announced](std::string key) { announced.push_back(std::move(key)); });
    // At 65536 characters the text lives on the heap, so a move hands over the buffer and its
    // address can be compared; a short text may sit inside the string object and change address.
    std::string large(1 << 16, 'x');
    const char* storage = large.data();
    o.property_set("b", std::move(large));
    o.property_set("a", std::string("1"));
    // The text moved in is the one stored: visiting sees the same bytes.
    EXPECT_TRUE(o.property_visit("b", [&](const variant* value) {
        return value != nullptr && std::get<std::string>(value->base()).data() == storage;
    }));
    EXPECT_TRUE(o.property_visit("none", [](const variant* value) { return value == nullptr; }));
    std::vector<std::string> keys;
    o.property_each([&](const std::string& key, const variant&) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

    auto taken = o.property_take("b");
    ASSERT_TRUE(taken);
    // property_take moves the value out of the map, so the address is still the one from before
    // the set.
    EXPECT_EQ(std::get<std::string>(taken->base()).data(), storage);
    EXPECT_FALSE(o.property_get_variant("b"));
    EXPECT_FALSE(o.property_take("b"));
    // The entries are set b, set a and take b; the second take found no value and emitted nothing.
    EXPECT_EQ(announced, (std::vector<std::string>{"b", "a", "b"}));
}
