// The object index's file: what it keeps, and that a damaged one is taken as empty.
#include "ze/pm/toolchain/object_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ze::pm::object_index;

// Each observation of the object as "<kind> <path> <time> <size> <inode> <change> <digest>".
std::vector<std::string> prerequisites_of(const object_index& index, const std::string& object) {
    // An unknown object gives an empty list, the same as one that saw nothing, so a caller
    // comparing two indexes must first check that both know the object.
    std::vector<std::string> seen;
    const object_index::entry* e = index.find(object);
    if (e == nullptr) return seen;
    // A copy, since the sets' observations are appended to it: the object's own come first, then
    // those of its sets in the order the entry names them. Comparisons of the result depend on
    // that order.
    std::vector<std::uint32_t> all = e->observations;
    for (const std::uint32_t set : e->sets) all.insert(all.end(), index.shared(set).begin(), index.shared(set).end());
    for (const std::uint32_t o : all) {
        const object_index::observation& each = index.observed(o);
        // The kind's value is the letter the file holds for it, so a file read at /p/lib.cpp with
        // stamp {9, 9, 5, 9} and no digest gives "f /p/lib.cpp 9 9 5 9 " with the trailing space.
        seen.push_back(std::string(1, static_cast<char>(each.what)) + " " + index.path(each.path) + " " +
                       std::to_string(each.at.modified) + " " + std::to_string(each.at.size) + " " +
                       std::to_string(each.at.inode) + " " + std::to_string(each.at.changed) + " " + each.digest);
    }
    return seen;
}

using kind = object_index::observation::kind;

// An observation with its path still as text, before an index gives it a position. A stamp left as
// {} means that nothing was there or that no stamp was taken, and is written "0 -1 0 0": the size
// of -1 tells it from an empty file.
struct seen_at {
    std::string path;
    object_index::stamp at;
    kind what = kind::file;
    std::string digest;
};

// The path is entered first because an observation holds the path's position, not its text.
// Entering a path or an observation the index already has returns the old position, so this can
// also look up known ones.
std::vector<std::uint32_t> observed(object_index& index, const std::vector<seen_at>& seen) {
    std::vector<std::uint32_t> positions;
    for (const seen_at& each : seen) positions.push_back(index.observe({index.position(each.path), each.what, each.at, each.digest}));
    return positions;
}

// What the object saw of its own, and what it shares with others.
void set(object_index& index, const std::string& object, object_index::stamp at, const std::string& command,
         const std::vector<seen_at>& seen, const std::vector<seen_at>& shared = {}) {
    // Stays empty when nothing is shared: a set without observations must not be entered, as the
    // parser refuses a file that holds one.
    std::vector<std::uint32_t> sets;
    if (!shared.empty()) sets.push_back(index.share(observed(index, shared)));
    index.set(object, at, command, observed(index, seen), sets);
}

// The system's headers two objects read alike, and where their names were looked for.
const std::vector<seen_at> system_headers = {{"/usr/include/c++/12/map", {3, 4, 5, 3}, kind::file, std::string(64, 'd')},
                                             {"/p/include/map", {}, kind::missing, ""},
                                             {"/usr/include/c++/12/stdlib.h", {}, kind::present, ""}};

// Three objects and a link. The first two have observations of their own and name the same set,
// given in different orders; the third has only the set. The tests below count on these numbers.
object_index sample() {
    object_index index;
    // Byte sequences the format must carry: spaces, colons, line ends, digits that look
    // like lengths, and times before the epoch.
    set(index, "src/a b.cpp.o", {1'797'290'562'850'147'282, 4096, 77, 1'797'290'562'850'147'283}, "c++ -c 'a b.cpp'\n-o x",
        {{"/p/src/a b.cpp", {7, 12, 1, 8}, kind::file, std::string(64, 'b')},
         {"/p/include/3:x.h", {-9, 0, 2, -9}, kind::file, ""},
         {"/p/include/new\nline.h", {8, 3, 3, 8}, kind::file, ""},
         {"/p/gen/x.h", {}, kind::missing, ""},
         {"/p/gen", {5, 4096, 9, 5}, kind::names, "names:" + std::string(64, 'c')},
         {"/p/nothing", {}, kind::names, ""}},
        system_headers);
    set(index, "__/lib.cpp.o", {-5, 1, 4, -5}, "c++ -c ../lib.cpp",
        {{"/p/lib.cpp", {9, 9, 5, 9}, kind::file, ""},
         {"/p/include/3:x.h", {-9, 0, 2, -9}, kind::file, ""},
         {"/p/gen/x.h", {}, kind::missing, ""}},
        {system_headers[2], system_headers[0], system_headers[1]});
    // An object that read nothing of its own but what others read too.
    set(index, "shared.cpp.o", {6, 1, 7, 6}, "c++ -c shared.cpp", {}, system_headers);
    // The artifact's link, with a library that was not there.
    index.link_set({"/b/lib x.a", {11, 2000, 6, 11}, "ar rcs 'lib x.a'",
                    {{"/b/objects/src/a b.cpp.o", {1'797'290'562'850'147'282, 4096, 77, 1'797'290'562'850'147'283},
                      std::string(64, 'a')},
                     {"/s/libm:3.so", {}, ""}}});
    return index;
}

// Compares the index built in memory with the one parsed from its text, then asks the parsed one
// for sets to see that lookups work on what was read.
TEST(object_index, keeps_every_entry_through_its_text) {
    object_index index = sample();
    object_index again = object_index::parse(index.text());
    ASSERT_EQ(again.size(), 3u);
    // Reading is no change. The driver writes the index back only when changed() says so, and a
    // build with nothing to do would otherwise rewrite it.
    EXPECT_FALSE(again.changed());
    for (const std::string object : {"src/a b.cpp.o", "__/lib.cpp.o", "shared.cpp.o"}) {
        // Stops the test here, as the lines below dereference what find returns.
        ASSERT_NE(again.find(object), nullptr) << object;
        EXPECT_EQ(again.find(object)->object, index.find(object)->object) << object;
        EXPECT_EQ(again.find(object)->command, index.find(object)->command) << object;
        EXPECT_EQ(prerequisites_of(again, object), prerequisites_of(index, object)) << object;
    }
    ASSERT_NE(again.link(), nullptr);
    EXPECT_EQ(*again.link(), *index.link());
    // A path two objects share is kept once, and so is what they both saw there, and the
    // set they share, in whatever order each saw it.
    EXPECT_EQ(again.path_count(), 10u);
    // The objects name 9, 6 and 3 observations, 18 in all, but only 10 differ: 3 in the set, 6 of
    // the first object's own and 1 more, /p/lib.cpp, of the second's. The link's paths are not
    // counted among them.
    EXPECT_EQ(again.observation_count(), 10u);
    EXPECT_EQ(again.set_count(), 1u);
    // Writing what was read gives the same bytes, so the order of the tables and entries survives
    // the round trip too.
    EXPECT_EQ(again.text(), index.text());
    // The set is found again once read, whatever order it is given in.
    const std::size_t sets = again.set_count();
    EXPECT_EQ(again.share(observed(again, {system_headers[1], system_headers[2], system_headers[0]})),
              again.find("shared.cpp.o")->sets.front());
    EXPECT_EQ(again.set_count(), sets);
    EXPECT_FALSE(again.changed());
    // Part of a set is a set of its own. Its observation was already known, so the new set alone
    // is what makes the index changed.
    EXPECT_NE(again.share(observed(again, {system_headers[0]})), again.find("shared.cpp.o")->sets.front());
    EXPECT_TRUE(again.changed());
}

// Entries are removed in two ways, by erase and by retain, and both must leave the same file. The
// counts are taken after a round trip through the text, where what is no longer named has gone.
TEST(object_index, drops_what_no_entry_names_any_more) {
    // Objects compiled again, and those whose source the target no longer has.
    object_index erased = object_index::parse(sample().text());
    erased.erase("src/a b.cpp.o");
    erased.erase("shared.cpp.o");
    object_index retained = object_index::parse(sample().text());
    // A name without an entry, such as a source not compiled yet, adds nothing: one entry is left.
    retained.retain({"__/lib.cpp.o", "src/new.cpp.o"});
    for (object_index* index : {&erased, &retained}) {
        EXPECT_TRUE(index->changed());
        const object_index again = object_index::parse(index->text());
        EXPECT_EQ(again.size(), 1u);
        EXPECT_EQ(again.find("src/a b.cpp.o"), nullptr);
        // The 3 paths of the object's own and the 3 of the set it still names.
        EXPECT_EQ(again.path_count(), 6u);
        EXPECT_EQ(again.observation_count(), 6u);
        EXPECT_EQ(again.set_count(), 1u);
        // The set comes out in the order it was first entered, with map before stdlib.h, although
        // this object gave stdlib.h first.
        EXPECT_EQ(prerequisites_of(again, "__/lib.cpp.o"),
                  (std::vector<std::string>{"f /p/lib.cpp 9 9 5 9 ", "f /p/include/3:x.h -9 0 2 -9 ", "m /p/gen/x.h 0 -1 0 0 ",
                                            "f /usr/include/c++/12/map 3 4 5 3 " + std::string(64, 'd'),
                                            "m /p/include/map 0 -1 0 0 ", "p /usr/include/c++/12/stdlib.h 0 -1 0 0 "}));
        // The link's record outlives the objects it was made from: the driver drops entries before
        // compiling, and compares with this record afterwards to tell whether to link again.
        EXPECT_NE(again.link(), nullptr);
    }
    // A set no object names any more goes.
    object_index alone = object_index::parse(sample().text());
    alone.retain({"src/a b.cpp.o"});
    // Setting an object again replaces its whole entry. No sets are given here, so nothing names
    // the old one any more.
    alone.set("src/a b.cpp.o", {1, 1, 1, 1}, "c++", {alone.observe({alone.position("/p/a.cpp"), kind::file, {1, 1, 1, 1}, ""})});
    EXPECT_EQ(object_index::parse(alone.text()).set_count(), 0u);
    object_index unchanged = object_index::parse(sample().text());
    // Naming all three entries, in whatever order, removes none and so must not count as a change.
    unchanged.retain({"__/lib.cpp.o", "src/a b.cpp.o", "shared.cpp.o"});
    EXPECT_FALSE(unchanged.changed());
}

TEST(object_index, a_damaged_file_is_taken_as_empty) {
    const std::string good = sample().text();
    // Every cut short, and each byte but the first line's changed to something else.
    for (std::size_t size = 0; size < good.size(); ++size) {
        // The sizes run from 0, an empty text, to one byte short of the whole, so even a missing
        // last line end must be refused.
        const object_index cut = object_index::parse(good.substr(0, size));
        // The link comes last in the file. Checking it and the objects shows that nothing read
        // before the damage is kept.
        EXPECT_TRUE(cut.size() == 0 && cut.link() == nullptr) << "cut at " << size;
    }
    // After this line come the paths, observations, sets, objects and link, each part led by its
    // count. Texts are written as length and bytes, "2:/a". The observation "0 f 5 1 2 5 0:" is
    // path 0, kind f, time 5, size 1, inode 2, change time 5 and an empty digest.
    const std::string head = "pelk object index 4\n";
    // One path, one observation there and no set.
    const std::string one = head + "1\n2:/a\n1\n0 f 5 1 2 5 0:\n0\n";
    // The same with a set of that observation.
    const std::string shared = head + "1\n2:/a\n1\n0 f 5 1 2 5 0:\n1\n1 0\n";
    // In "3:x.o 5 1 2 5 1:c 1 0 0" the object x.o has its stamp, the command "c", one observation
    // at position 0 and no sets. Ending in "0 1 0" instead, it has no observations and one set, at
    // position 0.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"another format's first line", "pelk object index 3\n0\n0\n0\n0\n"},
        {"a path position beyond the table", head + "1\n2:/a\n1\n1 f 5 1 2 5 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"an observation position beyond the table", one + "1\n3:x.o 5 1 2 5 1:c 1 1 0\n0\n"},
        {"an object without observations or sets", one + "1\n3:x.o 5 1 2 5 1:c 0 0\n0\n"},
        {"an object without its count of sets", one + "1\n3:x.o 5 1 2 5 1:c 1 0\n0\n"},
        {"a set position beyond the table", shared + "1\n3:x.o 5 1 2 5 1:c 0 1 1\n0\n"},
        {"an empty set", head + "1\n2:/a\n1\n0 f 5 1 2 5 0:\n1\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"a set with an observation beyond the table", head + "1\n2:/a\n1\n0 f 5 1 2 5 0:\n1\n1 1\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"more sets than the file holds", head + "1\n2:/a\n1\n0 f 5 1 2 5 0:\n99999\n"},
        {"a count of sets and none after it", shared + "1\n3:x.o 5 1 2 5 1:c 1 0 1\n0\n"},
        {"an object twice", one + "2\n3:x.o 5 1 2 5 1:c 1 0 0\n3:x.o 6 1 2 5 1:c 1 0 0\n0\n"},
        {"a path twice", head + "2\n2:/a\n2:/a\n0\n0\n0\n0\n"},
        {"a count larger than the file", head + "99999999999\n"},
        {"a length larger than the file", head + "1\n99:/a\n0\n0\n0\n0\n"},
        {"a negative count", head + "-1\n0\n0\n0\n0\n"},
        {"a time that is not a number", one + "1\n3:x.o y 1 2 5 1:c 1 0 0\n0\n"},
        {"an observation of another kind", head + "1\n2:/a\n1\n0 x 5 1 2 5 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"an observation without its change time", head + "1\n2:/a\n1\n0 f 5 1 2 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"a file read that was not there", head + "1\n2:/a\n1\n0 f 0 -1 0 0 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"a path found where nothing was", head + "1\n2:/a\n1\n0 m 5 1 2 5 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"a lookup's find with a stamp", head + "1\n2:/a\n1\n0 p 5 1 2 5 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"a path found where nothing was, with a digest", head + "1\n2:/a\n1\n0 m 0 -1 0 0 1:d\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n"},
        {"an object that was not there", one + "1\n3:x.o 0 -1 0 0 1:c 1 0 0\n0\n"},
        {"two links", head + "0\n0\n0\n0\n2\n"},
        {"a link without its inputs", head + "0\n0\n0\n0\n1\n2:/a 5 1 2 5 1:c 2\n2:/o 5 1 2 5 0:\n"},
        {"an input that was not there, but with a time", head + "0\n0\n0\n0\n1\n2:/a 5 1 2 5 1:c 1\n2:/o 5 -1 0 0 0:\n"},
        {"no link count", one + "1\n3:x.o 5 1 2 5 1:c 1 0 0\n"},
        {"bytes after the last entry", one + "1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\nmore"},
    };
    for (const auto& [what, text] : cases) {
        const object_index index = object_index::parse(text);
        EXPECT_TRUE(index.size() == 0 && index.link() == nullptr) << what;
    }
    // From here on, the accepted neighbours of the cases above, which show that those are refused
    // for their damage and not for their shape.
    EXPECT_EQ(object_index::parse(one + "1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n").size(), 1u);
    // A set alone is enough: only an object with neither observations nor sets is refused.
    EXPECT_EQ(object_index::parse(shared + "1\n3:x.o 5 1 2 5 1:c 0 1 0\n0\n").size(), 1u);
    EXPECT_EQ(object_index::parse(shared + "1\n3:x.o 5 1 2 5 1:c 1 0 1 0\n0\n").size(), 1u);
    // Kind m takes the absent stamp and an empty digest, nothing else; "5 1 2 5" or the digest "d"
    // in their place is refused above.
    EXPECT_EQ(object_index::parse(head + "1\n2:/a\n1\n0 m 0 -1 0 0 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n").size(), 1u);
    EXPECT_EQ(object_index::parse(head + "1\n2:/a\n1\n0 p 0 -1 0 0 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n").size(), 1u);
    // Kind n may have the absent stamp, for a directory that was not there, where kind f may not.
    EXPECT_EQ(object_index::parse(head + "1\n2:/a\n1\n0 n 0 -1 0 0 0:\n0\n1\n3:x.o 5 1 2 5 1:c 1 0 0\n0\n").size(), 1u);
    // An absent input is valid in a link, since the driver also records the places where a library
    // could have been found. There are no objects here, so the link itself is checked rather than
    // the size.
    EXPECT_NE(object_index::parse(head + "0\n0\n0\n0\n1\n2:/a 5 1 2 5 1:c 1\n2:/o 0 -1 0 0 0:\n").link(), nullptr);
}

}  // namespace
