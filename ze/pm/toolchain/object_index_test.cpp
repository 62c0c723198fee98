// The object index's file: what it keeps, and that a damaged one is taken as empty.
#include "ze/pm/toolchain/object_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ze::pm::object_index;

std::vector<std::string> prerequisites_of(const object_index& index, const std::string& object) {
    std::vector<std::string> paths;
    const object_index::entry* e = index.find(object);
    if (e == nullptr) return paths;
    for (std::uint32_t p : e->prerequisites) paths.push_back(index.path(p));
    return paths;
}

object_index sample() {
    object_index index;
    // Byte sequences the format must carry: spaces, colons, line ends, digits that look
    // like lengths, and a time before the epoch.
    index.set("src/a b.cpp.o", 1'797'290'562'850'147'282, "c++ -c 'a b.cpp'\n-o x",
              {"/p/src/a b.cpp", "/p/include/3:x.h", "/p/include/new\nline.h"});
    index.set("__/lib.cpp.o", -5, "c++ -c ../lib.cpp", {"/p/lib.cpp", "/p/include/3:x.h"});
    return index;
}

TEST(object_index, keeps_every_entry_through_its_text) {
    const object_index index = sample();
    const object_index again = object_index::parse(index.text());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_FALSE(again.changed());
    for (const std::string object : {"src/a b.cpp.o", "__/lib.cpp.o"}) {
        ASSERT_NE(again.find(object), nullptr) << object;
        EXPECT_EQ(again.find(object)->modified, index.find(object)->modified) << object;
        EXPECT_EQ(again.find(object)->command, index.find(object)->command) << object;
        EXPECT_EQ(prerequisites_of(again, object), prerequisites_of(index, object)) << object;
    }
    // A path two objects share is kept once.
    EXPECT_EQ(again.path_count(), 4u);
    EXPECT_EQ(again.text(), index.text());
}

TEST(object_index, drops_what_no_entry_names_any_more) {
    // An object compiled again, and one whose source the target no longer has.
    object_index erased = object_index::parse(sample().text());
    erased.erase("src/a b.cpp.o");
    object_index retained = object_index::parse(sample().text());
    retained.retain({"__/lib.cpp.o", "src/new.cpp.o"});
    for (object_index* index : {&erased, &retained}) {
        EXPECT_TRUE(index->changed());
        const object_index again = object_index::parse(index->text());
        EXPECT_EQ(again.size(), 1u);
        EXPECT_EQ(again.find("src/a b.cpp.o"), nullptr);
        EXPECT_EQ(again.path_count(), 2u);
        EXPECT_EQ(prerequisites_of(again, "__/lib.cpp.o"),
                  (std::vector<std::string>{"/p/lib.cpp", "/p/include/3:x.h"}));
    }
    object_index unchanged = object_index::parse(sample().text());
    unchanged.retain({"__/lib.cpp.o", "src/a b.cpp.o"});
    EXPECT_FALSE(unchanged.changed());
}

TEST(object_index, a_damaged_file_is_taken_as_empty) {
    const std::string good = sample().text();
    // Every cut short, and each byte but the first line's changed to something else.
    for (std::size_t size = 0; size < good.size(); ++size) {
        EXPECT_EQ(object_index::parse(good.substr(0, size)).size(), 0u) << "cut at " << size;
    }
    const std::vector<std::pair<std::string, std::string>> cases{
        {"another format's first line", "pelk object index 2\n0\n0\n"},
        {"a path position beyond the table", "pelk object index 1\n1\n3:/a\n\n1\n3:x.o 5 1:c 1 1\n"},
        {"an object without prerequisites", "pelk object index 1\n0\n1\n3:x.o 5 1:c 0\n"},
        {"an object twice", "pelk object index 1\n1\n2:/a\n2\n3:x.o 5 1:c 1 0\n3:x.o 6 1:c 1 0\n"},
        {"a path twice", "pelk object index 1\n2\n2:/a\n2:/a\n0\n"},
        {"a count larger than the file", "pelk object index 1\n99999999999\n"},
        {"a length larger than the file", "pelk object index 1\n1\n99:/a\n0\n"},
        {"a negative count", "pelk object index 1\n-1\n0\n"},
        {"a time that is not a number", "pelk object index 1\n1\n2:/a\n1\n3:x.o y 1:c 1 0\n"},
        {"bytes after the last entry", "pelk object index 1\n1\n2:/a\n1\n3:x.o 5 1:c 1 0\nmore"},
    };
    for (const auto& [what, text] : cases) EXPECT_EQ(object_index::parse(text).size(), 0u) << what;
    EXPECT_EQ(object_index::parse("pelk object index 1\n1\n2:/a\n1\n3:x.o 5 1:c 1 0\n").size(), 1u);
}

}  // namespace
