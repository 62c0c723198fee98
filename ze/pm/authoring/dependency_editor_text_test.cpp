/*
 * Checks the edits of package.cpp by comparing whole texts, so a stray blank or a lost line end
 * fails as surely as a wrong dependency. Most cases wrap a few lines in a fixed manifest and
 * compare the result of cpp_add or cpp_remove with the text expected after it. The others look at
 * the offsets and literals that cpp_calls reports, the quoting of generated calls and the messages
 * of refused edits. A last test chains both edits and expects the starting text back.
 */
#include <gtest/gtest.h>

#include <string>

#include "ze/pm/authoring/dependency_editor.hpp"

#include "tests/support/message_of.hpp"

namespace {

using ze::pm::dependency_descriptor;
using ze::pm::dependency_editor;

// The message of the runtime_exception an action throws; another exception fails the test.
constexpr auto edit_error_of = &ze::test::message_of<ze::pm::runtime_exception>;

// Stops after a complete line inside the target chain, so the middle part begins in the first
// column and brings its own indentation of 18 blanks.
const std::string head =
    "#include <ze/pm/project.hpp>\n"
    "#include <ze/pm/target.hpp>\n"
    "\n"
    "using namespace ze::pm;\n"
    "\n"
    "auto package = ze::pm::target()\n"
    "                  .name_set(\"app\")\n";
// Puts .create() on a line of its own, which makes cpp_add choose a new line for a new call. The
// second .create(), of the project, lies behind the chain and must not be taken for its end.
const std::string tail =
    "                  .create();\n"
    "\n"
    "auto project = ze::pm::project().target_set(package).create();\n";

// The middle must be empty or end with a line feed; otherwise .create() would no longer stand
// alone on its line and the edits would take another path.
std::string manifest(const std::string& middle) { return head + middle + tail; }

// Parsed from one string, so repository and revision are empty and cpp_add may put it into an
// existing braced list.
const dependency_descriptor fmt_dep{std::string("fmt >= 10")};

// Whole files before and after adding «fmt >= 10», an index dependency.
TEST(dependency_editor_text, add_changes_only_the_dependency) {
    // Here what only labels the row in a failure message; before and after are complete files.
    struct row {
        const char* what;
        std::string before;
        std::string after;
    };
    // The first rows walk through the three ways into a list: directly after the brace, after a
    // comma of its own, and after a comma already there. The later ones have no usable list,
    // because the call is missing or is spelled in a comment or string, and expect a new line
    // above .create().
    const row rows[] = {
        {"empty list", manifest("                  .dependencies_append({})\n"),
         manifest("                  .dependencies_append({\"fmt >= 10\"})\n")},
        {"one literal", manifest("                  .dependencies_append({\"a\"})\n"),
         manifest("                  .dependencies_append({\"a\", \"fmt >= 10\"})\n")},
        {"trailing comma",
         manifest("                  .dependencies_append({\n"
                  "                      \"a\",\n"
                  "                  })\n"),
         manifest("                  .dependencies_append({\n"
                  "                      \"a\", \"fmt >= 10\"\n"
                  "                  })\n")},
        {"line comment after the last element",
         manifest("                  .dependencies_append({\"a\" // the first\n"
                  "                  })\n"),
         manifest("                  .dependencies_append({\"a\", \"fmt >= 10\" // the first\n"
                  "                  })\n")},
        {"only the first braced call grows",
         manifest("                  .dependencies_append(dependency_descriptor(\"x\", \"\", \"../x\", \"\"))\n"
                  "                  .dependencies_append({\"a\"})\n"
                  "                  .dependencies_append({\"b\"})\n"),
         manifest("                  .dependencies_append(dependency_descriptor(\"x\", \"\", \"../x\", \"\"))\n"
                  "                  .dependencies_append({\"a\", \"fmt >= 10\"})\n"
                  "                  .dependencies_append({\"b\"})\n")},
        {"no list: a line of its own above .create()", manifest(""),
         manifest("                  .dependencies_append({\"fmt >= 10\"})\n")},
        {"commented-out call is not a list",
         manifest("                  // .dependencies_append({\"old\"})\n"),
         manifest("                  // .dependencies_append({\"old\"})\n"
                  "                  .dependencies_append({\"fmt >= 10\"})\n")},
        {"a call spelled in a raw string is not a list",
         manifest("                  .description_set(R\"(.dependencies_append({\"x\"}))\")\n"),
         manifest("                  .description_set(R\"(.dependencies_append({\"x\"}))\")\n"
                  "                  .dependencies_append({\"fmt >= 10\"})\n")},
        {"a call spelled in a string is not a list",
         manifest("                  .description_set(\".dependencies_append({})\")\n"),
         manifest("                  .description_set(\".dependencies_append({})\")\n"
                  "                  .dependencies_append({\"fmt >= 10\"})\n")},
    };
    for (const auto& r : rows) {
        // EXPECT_EQ does not stop at a mismatch, so one run reports all failing rows.
        EXPECT_EQ(dependency_editor::cpp_add(r.before, fmt_dep), r.after) << r.what;
    }
}

TEST(dependency_editor_text, add_places_calls_by_the_line_of_create) {
    // The four arguments are name, constraint, repository and revision. A repository alone would
    // already rule out the braced form.
    const dependency_descriptor repo("fmt", "", "../fmt", "stable");
    // .create() after other code on its line: the call goes right before it.
    const std::string inline_chain = "auto package = ze::pm::target().name_set(\"a\").create();\n";
    // The text before .create() on its line is code, not indentation, so no line break is added.
    EXPECT_EQ(dependency_editor::cpp_add(inline_chain, fmt_dep),
              "auto package = ze::pm::target().name_set(\"a\").dependencies_append({\"fmt >= 10\"}).create();\n");
    // A repository always takes the four-part form, even where a braced list exists.
    EXPECT_EQ(dependency_editor::cpp_add(manifest("                  .dependencies_append({\"a\"})\n"), repo),
              manifest("                  .dependencies_append({\"a\"})\n"
                       "                  .dependencies_append(dependency_descriptor(\"fmt\", \"\", \"../fmt\", "
                       "\"stable\"))\n"));
    // Tabs count as indentation.
    EXPECT_EQ(dependency_editor::cpp_add("auto p = ze::pm::target()\n\t.create();", fmt_dep),
              "auto p = ze::pm::target()\n\t.dependencies_append({\"fmt >= 10\"})\n\t.create();");
    // A list before the target expression, or after its .create(), is not the target's.
    EXPECT_EQ(dependency_editor::cpp_add("x.dependencies_append({\"a\"});\nauto p = ze::pm::target().create()"
                                         ".dependencies_append({});",
                                         fmt_dep),
              "x.dependencies_append({\"a\"});\nauto p = ze::pm::target().dependencies_append({\"fmt >= 10\"})"
              ".create().dependencies_append({});");
    // A decoy ze::pm::target() in a comment before the real one is passed over.
    EXPECT_EQ(dependency_editor::cpp_add("// ze::pm::target().create()\nauto p = ze::pm::target().create();", fmt_dep),
              "// ze::pm::target().create()\nauto p = ze::pm::target().dependencies_append({\"fmt >= 10\"}).create();");
}

TEST(dependency_editor_text, crlf_files_keep_their_line_ends) {
    // In this text .create() stands behind four blanks and the line feed before it follows a
    // carriage return; that pair is what cpp_add looks at to pick the line end it writes.
    const std::string before = "auto p = ze::pm::target()\r\n    .name_set(\"a\")\r\n    .create();\r\n";
    const std::string after =
        "auto p = ze::pm::target()\r\n    .name_set(\"a\")\r\n    .dependencies_append({\"fmt >= 10\"})\r\n"
        "    .create();\r\n";
    EXPECT_EQ(dependency_editor::cpp_add(before, fmt_dep), after);
    // Removal cuts from the carriage return before the call up to its closing parenthesis. The
    // call's own CR LF stays and ends the .name_set line, so the original bytes come back.
    EXPECT_EQ(dependency_editor::cpp_remove(after, "fmt"), before);
}

// Whole files before and after removing a name.
TEST(dependency_editor_text, remove_changes_only_the_dependency) {
    // Here name is what the caller asks for, which may be the plain or the indexed form of what
    // the literal holds.
    struct row {
        const char* what;
        const char* name;
        std::string before;
        std::string after;
    };
    const row rows[] = {
        {"middle of three", "fmt", manifest("                  .dependencies_append({\"a\", \"fmt\", \"b\"})\n"),
         manifest("                  .dependencies_append({\"a\", \"b\"})\n")},
        {"last of two", "fmt", manifest("                  .dependencies_append({\"a\", \"fmt >= 10\"})\n"),
         manifest("                  .dependencies_append({\"a\"})\n")},
        {"first of two", "fmt", manifest("                  .dependencies_append({\"fmt\",  \"a\"})\n"),
         manifest("                  .dependencies_append({\"a\"})\n")},
        {"only one: the call and its line go", "fmt",
         manifest("                  .version_set(\"1.0\")\n"
                  "                  .dependencies_append({\"fmt\"})\n"),
         manifest("                  .version_set(\"1.0\")\n")},
        {"four-part form", "fmt",
         manifest("                  .dependencies_append(dependency_descriptor(\"fmt\", \"\", \"../fmt\", \"\"))\n"),
         manifest("")},
        {"plain name removes a scoped literal", "json",
         manifest("                  .dependencies_append({\"@acme/json >= 2\", \"a\"})\n"),
         manifest("                  .dependencies_append({\"a\"})\n")},
        {"indexed name removes a scoped literal", "@acme/json",
         manifest("                  .dependencies_append({\"a\", \"@acme/json\"})\n"),
         manifest("                  .dependencies_append({\"a\"})\n")},
        {"a commented-out declaration is passed over", "fmt",
         manifest("                  // .dependencies_append({\"fmt\"})\n"
                  "                  .dependencies_append({\"a\", /* \"fmt\" */ \"fmt\"})\n"),
         manifest("                  // .dependencies_append({\"fmt\"})\n"
                  "                  .dependencies_append({\"a\" /* \"fmt\" */ })\n")},
        {"a comment between literal and comma stays", "fmt",
         manifest("                  .dependencies_append({\"fmt\" /* old */, \"a\"})\n"),
         manifest("                  .dependencies_append({ /* old */ \"a\"})\n")},
        {"a line comment ending the line before stays in force", "fmt",
         manifest("                  .version_set(\"1.0\") // pinned\n"
                  "                  .dependencies_append({\"fmt\"}).options_append({\"-O2\"})\n"),
         manifest("                  .version_set(\"1.0\") // pinned\n"
                  "                  .options_append({\"-O2\"})\n")},
        {"escaped quote and brackets inside a literal", "fmt",
         manifest("                  .dependencies_append({\"we\\\"ird)}\", \"fmt\"})\n"),
         manifest("                  .dependencies_append({\"we\\\"ird)}\"})\n")},
    };
    for (const auto& r : rows) {
        // The literal is parsed before the names are compared, so "fmt >= 10" is found by the bare
        // name fmt.
        EXPECT_EQ(dependency_editor::cpp_remove(r.before, r.name), r.after) << r.what;
    }
}

TEST(dependency_editor_text, failures_leave_nothing_half_done) {
    // Has a .create() but no ze::pm::target(), while the next text has the start and no end. Both
    // must give the same message.
    const std::string no_expression = "auto project = ze::pm::project().create();\n";
    const std::string expression_message = "package.cpp has no `ze::pm::target()...create()` expression to edit";
    // The edits return a new string and leave their argument alone, so a throw means that the
    // caller still holds the unchanged text.
    EXPECT_EQ(edit_error_of([&] { dependency_editor::cpp_add(no_expression, fmt_dep); }), expression_message);
    EXPECT_EQ(edit_error_of([&] { dependency_editor::cpp_remove("auto p = ze::pm::target();", "fmt"); }),
              expression_message);
    // Only in a comment: still no expression.
    EXPECT_EQ(edit_error_of([&] { dependency_editor::cpp_add("// ze::pm::target().create()\n", fmt_dep); }),
              expression_message);

    // The name asked for appears in the message, so the rows below all have to use fmt.
    const std::string not_written =
        "package.cpp does not write the dependency fmt as a string of a dependencies_append call: remove it by hand";
    // Each text has a complete target expression, so the failure comes from the search for the
    // name and not from target_chain. The variable and macro rows do contain a call, but no string
    // inside it; the "fmt" they spell lies before the chain. In the last row the first .create()
    // is the one of x, which puts the end of the range inside the call's parentheses.
    const char* texts[] = {
        // through a variable
        "auto d = dependency_descriptor(\"fmt\", \"\", \"../fmt\", \"\");\n"
        "auto p = ze::pm::target().dependencies_append(d).create();\n",
        // through a macro
        "#define FMT \"fmt\"\nauto p = ze::pm::target().dependencies_append({FMT}).create();\n",
        // outside the target's chain
        "auto p = ze::pm::target().create().dependencies_append({\"fmt\"});\n",
        "x.dependencies_append({\"fmt\"});\nauto p = ze::pm::target().create();\n",
        // only a commented-out declaration
        "auto p = ze::pm::target()/*.dependencies_append({\"fmt\"})*/.create();\n",
        // a call whose ")" lies past .create() ends the scan
        "auto p = ze::pm::target().dependencies_append(x.create(), {\"fmt\"}).create();\n",
    };
    for (const char* text : texts) {
        EXPECT_EQ(edit_error_of([&] { dependency_editor::cpp_remove(text, "fmt"); }), not_written) << text;
    }
}

TEST(dependency_editor_text, calls_are_found_with_their_literals) {
    // After C++ unescaping the first list reads {"a\\b", "c\"d"}, with its escapes still in place
    // as they would be in a manifest. The blank between the parenthesis and the brace is
    // deliberate input for skip_blank.
    const std::string text =
        ".dependencies_append({\"before\"})\n"
        "ze::pm::target()\n"
        "  .dependencies_append( {\"a\\\\b\", \"c\\\"d\"} )\n"
        "  .dependencies_append(dependency_descriptor(\"x\", \"\", \"../x\", \"main\"))\n"
        "  .dependencies_append({\"open\"}\n";
    // Starting here leaves out the call with "before", which lies in front of the target
    // expression.
    const std::size_t from = text.find("ze::pm::target()");
    const auto calls = dependency_editor::cpp_calls(text, from, text.size());
    // ASSERT, not EXPECT, because the lines below index both calls and must not run on a shorter
    // vector.
    ASSERT_EQ(calls.size(), 2u);  // the third never closes

    const auto& braced = calls[0];
    // The range runs from the leading dot to just past the closing parenthesis, without the
    // indentation or the line end.
    EXPECT_EQ(text.substr(braced.begin, braced.end - braced.begin),
              ".dependencies_append( {\"a\\\\b\", \"c\\\"d\"} )");
    EXPECT_TRUE(braced.braced);
    // Both offsets point at the brace characters themselves, and they count from the start of the
    // whole text, not from the call or from the search start.
    EXPECT_EQ(text[braced.open], '{');
    EXPECT_EQ(text[braced.close], '}');
    ASSERT_EQ(braced.literals.size(), 2u);
    // The value is decoded, while begin and end still cover the quotes and backslashes of the
    // source, as the last check on this call shows.
    EXPECT_EQ(braced.literals[0].value, "a\\b");
    EXPECT_EQ(braced.literals[1].value, "c\"d");
    EXPECT_EQ(text.substr(braced.literals[1].begin, braced.literals[1].end - braced.literals[1].begin),
              "\"c\\\"d\"");

    const auto& four = calls[1];
    EXPECT_FALSE(four.braced);
    // Zero marks a missing list; it can't be a real brace, since the call's own name comes before
    // any brace in it.
    EXPECT_EQ(four.open, 0u);
    EXPECT_EQ(four.close, 0u);
    // Empty strings count as literals too, so the positions of the four parts are kept: name
    // first, revision last.
    ASSERT_EQ(four.literals.size(), 4u);
    EXPECT_EQ(four.literals[0].value, "x");
    EXPECT_EQ(four.literals[3].value, "main");

    // A call that ends past `to` stops the scan.
    EXPECT_TRUE(dependency_editor::cpp_calls(text, from, calls[0].end - 1).empty());
    // A "{" that does not close inside the call makes no braced list.
    const auto odd = dependency_editor::cpp_calls(".dependencies_append({)", 0, 100);
    // The call itself is still reported, because its parentheses balance. The limit of 100 lies
    // past the end of the text, which is allowed: it is only compared with offsets.
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_FALSE(odd[0].braced);
    EXPECT_EQ(odd[0].open, 0u);
    // The inner parentheses take the depth to two and back to one, so the call ends at the last
    // one. Code after the closing brace does not stop the argument from counting as a list.
    const auto after_list = dependency_editor::cpp_calls(".dependencies_append({\"a\"}.x())", 0, 100);
    ASSERT_EQ(after_list.size(), 1u);
    EXPECT_TRUE(after_list[0].braced);
}

TEST(dependency_editor_text, quoting_and_call_forms) {
    // Five characters go in and nine come out: two quotes around them and one backslash each
    // before the inner quote and the backslash.
    EXPECT_EQ(dependency_editor::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(dependency_editor::quoted(""), "\"\"");
    EXPECT_EQ(dependency_editor::cpp_call(dependency_descriptor("fmt", "", "../fmt", "stable")),
              ".dependencies_append(dependency_descriptor(\"fmt\", \"\", \"../fmt\", \"stable\"))");
    // A revision without a repository is enough for the four-part form. The constraint given as
    // >=2 is written with a blank, as >= 2.
    EXPECT_EQ(dependency_editor::cpp_call(dependency_descriptor("@acme/json", ">=2", "", "v2")),
              ".dependencies_append(dependency_descriptor(\"@acme/json\", \">= 2\", \"\", \"v2\"))");
    // Parsed from a single string without blanks, yet written with them: the call carries the
    // descriptor's own specification, not the text it was made from.
    EXPECT_EQ(dependency_editor::cpp_call(dependency_descriptor(std::string("@acme/json>=2"))),
              ".dependencies_append({\"@acme/json >= 2\"})");
    // A quote in a repository address can't end the literal early.
    EXPECT_EQ(dependency_editor::cpp_call(dependency_descriptor("x", "", "../a\"); evil(\"", "")),
              ".dependencies_append(dependency_descriptor(\"x\", \"\", \"../a\\\"); evil(\\\"\", \"\"))");
}

// What cpp_add writes, cpp_remove takes back: the round trip gives the original bytes.
TEST(dependency_editor_text, add_then_remove_restores_the_text) {
    // The three shapes are no list, a full list and a list with blanks inside its braces. In { "a"
    // } the new element goes right behind "a", before the blank, so cutting from its comma
    // restores the text. An empty list would not come back, as removing its only literal takes the
    // whole call.
    const std::string texts[] = {
        manifest(""),
        manifest("                  .dependencies_append({\"a\", \"b\"})\n"),
        manifest("                  .dependencies_append({ \"a\" })\n"),
    };
    // One dependency per path: a plain index name, one with a repository that gets its own call
    // even beside a list, and a scoped name without a constraint.
    const dependency_descriptor deps[] = {
        fmt_dep,
        dependency_descriptor("tool", "", "git@host:org/tool.git", ""),
        dependency_descriptor(std::string("@acme/json")),
    };
    for (const auto& text : texts) {
        for (const auto& dep : deps) {
            const std::string added = dependency_editor::cpp_add(text, dep);
            // Guards the round trip: if cpp_add returned its input, a comparison after removal
            // would say nothing about the insertion.
            EXPECT_NE(added, text);
            // Removal goes by the descriptor's name alone, so the scoped dependency is also found
            // without the constraint or full specification. The text in between is printed on
            // failure, which shows which of the two edits went wrong.
            EXPECT_EQ(dependency_editor::cpp_remove(added, dep.name), text) << added;
        }
    }
}

}  // namespace
