/*
 * Checks the dynamic value from two sides: how containers are created, changed and refused through
 * values and references, and how the scripting-style helpers turn variants into text, truth and
 * equality. Most container checks compare the inspect text of a whole value, so a failure there
 * can come from the write or from the display. The last test hands random doubles and their text
 * to python3 through files in a scratch directory and needs that program to be present.
 */
#include "console/repl/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::console::repl {
namespace {

using detail::js::equal;
using detail::js::inspect;
using detail::js::to_string;
using detail::js::truthy;

variant number(double x) { return variant(x); }

TEST(Value, ObjectOfAndArrayOfTurnUndefinedIntoMissingMembersAndNulls) {
    value o = value::object_of({{"a", value("x")}, {"gone", value()}, {"a", value("y")}});
    EXPECT_EQ(inspect(o.data()), "{ a: 'y' }");

    value a = value::array_of({value(variant(1.0)), value(), value("x")});
    EXPECT_EQ(inspect(a.data()), "[ 1, null, 'x' ]");
    // Pushing an undefined value still adds an element: three become four, the last one null.
    a.push(value());
    EXPECT_EQ(a.as<variant::list>().size(), 4u);
    EXPECT_TRUE(std::holds_alternative<variant::null>(a.as<variant::list>().back().base()));
}

TEST(Value, ReferencesEraseMembersAndNullElements) {
    value o = value::object_of({{"a", value("x")}, {"b", value(true)}});
    o["a"] = value();
    EXPECT_FALSE(o.find("a").defined());
    EXPECT_TRUE(o.find("b").defined());

    value a = value::array_of({value("p"), value("q")});
    // The reference is built by hand because operator[] takes only a string key.
    value_reference second(a.data(), std::size_t{1});
    second = value();
    EXPECT_EQ(inspect(a.data()), "[ 'p', null ]");

    // The list has two elements, so index 5 reads as undefined until the assignment grows the list
    // to six.
    value_reference sixth(a.data(), std::size_t{5});
    EXPECT_FALSE(sixth.defined());
    sixth = value("z");
    EXPECT_EQ(inspect(a.data()), "[ 'p', null, null, null, null, 'z' ]");
}

TEST(Value, WritesCreateContainersAndRefuseOtherKinds) {
    // Taking the reference is enough to change v: operator[] stores an empty map before anything
    // is assigned, and k itself is not added.
    value v;
    (void)v["k"];
    ASSERT_TRUE(v.defined());
    EXPECT_EQ(inspect(v.data()), "{}");

    value s("text");
    EXPECT_EQ(test::message_of<std::logic_error>([&] { (void)s["k"]; }),
              "ze::console::repl::value: only an object has properties to write");
    EXPECT_EQ(test::message_of<std::logic_error>([&] { s.push(value("x")); }),
              "ze::console::repl::value: only an array can be pushed to");
    // The source needs a member here, since extend returns early on an empty object and would not
    // throw.
    EXPECT_EQ(test::message_of<std::logic_error>([&] { s.extend(value::object_of({{"a", value(true)}})); }),
              "ze::console::repl::value: only an object has properties to write");
    // Each refusal happens before any write, so the string is unchanged.
    EXPECT_EQ(s.as<std::string>(), "text");

    // A missing member place becomes an object or an array on its first write.
    value root;
    // The first operator[] makes root an object and returns a reference to the absent a; the
    // second finds no data there, stores an empty map under a, and refers to b inside it.
    root["a"]["b"] = value("deep");
    root["list"].push(value("one"));
    EXPECT_EQ(inspect(root.data()), "{ a: { b: 'deep' }, list: [ 'one' ] }");

    value undefined;
    EXPECT_EQ(test::message_of<std::bad_variant_access>([&] { (void)undefined.as<bool>(); }), "bad variant access");
    EXPECT_THROW((void)s.as<bool>(), std::bad_variant_access);
    // Root holds a map, so an index reference into it fails in store when the list is requested.
    value_reference element(root.data(), std::size_t{0});
    EXPECT_THROW(element.store(variant(true)), std::bad_variant_access);

    value target = value::object_of({{"dir", value("old")}, {"keep", value(true)}});
    target.extend(value::object_of({{"dir", value("new")}}));
    // A source that is not an object is ignored, whereas a target that is not one throws.
    target.extend(value("not an object"));
    EXPECT_EQ(inspect(target.data()), "{ dir: 'new', keep: true }");
}

TEST(Value, FindAndStrings) {
    value o = value::object_of({{"a", value("a b")},
                                {"list", value::array_of({value(variant(1.0)), value(nullptr), value("x")})}});
    EXPECT_EQ(o.find("a").strings(), std::vector<std::string>{"a b"});
    // A null inside a list yields the text null, while a value that is itself null yields no texts
    // at all, as checked below.
    EXPECT_EQ(o.find("list").strings(), (std::vector<std::string>{"1", "null", "x"}));
    EXPECT_FALSE(o.find("missing").defined());
    EXPECT_TRUE(o.find("missing").strings().empty());
    // Searching an array by key gives an undefined reference, so lookups can be chained without a
    // check between them.
    EXPECT_FALSE(o.find("list").find("a").defined());
    EXPECT_TRUE(value(nullptr).strings().empty());
    EXPECT_FALSE(value(nullptr).find("a").defined());
}

TEST(Js, TextTruthAndDisplay) {
    struct row {
        variant v;
        std::string text;
        bool truth;
    };
    // A null element leaves its place between the commas empty, though null alone reads as null,
    // and an empty list is true although its text is empty. The largest unsigned long,
    // 18446744073709551615, is expected as its nearest double, 2 to the 64th, which ends in 616.
    const row rows[] = {
        {variant(variant::list{variant(1.0), variant(nullptr), variant(2.0)}), "1,,2", true},
        {variant(variant::list{variant(variant::list{variant(1L), variant(2L)}), variant("x")}), "1,2,x", true},
        {variant(variant::list{}), "", true},
        {variant(variant::map{}), "[object Object]", true},
        {number(3.0), "3", true},
        {number(-0.0), "0", false},
        {number(1e21), "1e+21", true},
        {number(1e20), "100000000000000000000", true},
        {number(-5), "-5", true},
        {number(0.5), "0.5", true},
        {number(0.1), "0.1", true},
        {number(1.5e-7), "1.5e-07", true},
        {number(std::nan("")), "NaN", false},
        {number(-std::numeric_limits<double>::infinity()), "-Infinity", true},
        {variant(std::numeric_limits<unsigned long>::max()), "18446744073709551616", true},
        {variant(7), "7", true},
        {variant(std::string("0")), "0", true},
        {variant(std::string()), "", false},
        {variant(false), "false", false},
        {variant(nullptr), "null", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(to_string(&r.v), r.text);
        EXPECT_EQ(truthy(&r.v), r.truth) << r.text;
    }
    EXPECT_EQ(to_string(nullptr), "undefined");
    EXPECT_FALSE(truthy(nullptr));

    // A single quote gains a backslash in the display, but a backslash already in the text is not
    // doubled.
    EXPECT_EQ(inspect(value("it's").data()), "'it\\'s'");
    EXPECT_EQ(inspect(value("a\\b").data()), "'a\\b'");
    EXPECT_EQ(inspect(value(variant(variant::list{})).data()), "[]");
    EXPECT_EQ(inspect(nullptr), "undefined");
    value nested = value::object_of(
        {{"a", value::array_of({value(variant(1.0)), value("x")})}, {"b", value(variant(variant::map{}))}});
    EXPECT_EQ(inspect(nested.data()), "{ a: [ 1, 'x' ], b: {} }");
}

TEST(Js, LooseEquality) {
    EXPECT_TRUE(equal(variant(1), variant(1.0)));
    EXPECT_TRUE(equal(variant(1L), variant(1UL)));
    EXPECT_FALSE(equal(variant(std::string("1")), variant(1.0)));
    EXPECT_FALSE(equal(number(std::nan("")), number(std::nan(""))));
    EXPECT_TRUE(equal(variant(nullptr), variant(nullptr)));
    EXPECT_FALSE(equal(variant(nullptr), variant(false)));
    // The members go in in opposite order and x is a double on one side and an int on the other;
    // neither makes the objects differ, but an extra member does.
    value a;
    a["x"] = value(variant(1.0));
    a["y"] = value("t");
    value b;
    b["y"] = value("t");
    b["x"] = value(variant(1));
    EXPECT_TRUE(equal(*a.data(), *b.data()));
    b["z"] = value(true);
    EXPECT_FALSE(equal(*a.data(), *b.data()));
    EXPECT_TRUE(equal(variant(variant::list{variant(1.0)}), variant(variant::list{variant(1L)})));
    EXPECT_FALSE(equal(variant(variant::list{variant(1.0)}), variant(variant::list{})));
}

// Random bit patterns: the text reads back exactly with python3's float(), and carries
// the significant digits of python3's repr() when the number is not whole.
TEST(Js, NumbersReadBackAsPythonReadsThem) {
    PELK_REQUIRE_PEER(test::have_program("python3"), "python3");
    test::scratch_directory dir("repl-js");
    const auto path = dir.path() / "numbers.txt";
    // The fixed seed gives the same numbers on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(29);
    {
        // The inner block closes the stream, so all lines are in the file before python3 reads it.
        std::ofstream out(path);
        int written = 0;
        while (written < 100000) {
            const std::uint64_t bits = random();
            double x;
            std::memcpy(&x, &bits, sizeof x);
            // Infinities and NaN are skipped without counting, so the file always gets 100000
            // lines.
            if (!std::isfinite(x)) continue;
            const variant v(x);
            // The bits go out as an integer so that the script rebuilds the exact double without
            // relying on the text under test.
            out << bits << ' ' << to_string(&v) << '\n';
            ++written;
        }
    }
    // Whole numbers are compared by value only, because repr may write them in another form, such
    // as 1e+20. For the rest, sign, exponent, point and outer zeros are dropped, so 1.5e-07 leaves
    // the digits 15.
    const std::string script =
        "import struct, sys\n"
        "bad = 0\n"
        "for line in open(sys.argv[1]):\n"
        "    bits, text = line.split()\n"
        "    x = struct.unpack('<d', struct.pack('<Q', int(bits)))[0]\n"
        "    ok = float(text) == x\n"
        "    if ok and x != int(x):\n"
        "        digits = lambda s: s.lstrip('-').split('e')[0].replace('.', '').strip('0')\n"
        "        ok = digits(text) == digits(repr(x))\n"
        "    if not ok:\n"
        "        bad += 1\n"
        "        if bad < 5: print('mismatch', repr(x), text)\n"
        "print('bad', bad)\n";
    // The temporary stream is destroyed at the end of this statement, which closes the script
    // before the shell runs it.
    std::ofstream(dir.path() / "check.py") << script;
    const auto result = test::run_shell("python3 " + (dir.path() / "check.py").string() + " " + path.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "bad 0\n");
}

}  // namespace
}  // namespace ze::console::repl
