// Tab completion: names of one and several words, a command's own candidates, option
// names, file names (also with blanks and control bytes), and the candidate table.
#include "console/repl/autocomplete.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/repl/repl.hpp"
#include "console/repl/text.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::console::repl {
namespace {

// The undefined case is taken first because the other branch hands the value's data on to be
// printed.
std::string text_of(const value& v) { return v.defined() ? detail::js::to_string(v.data()) : "<undefined>"; }

// The outcome of a completion of the whole line: a text, or the candidates joined by "|".
std::string complete(const std::vector<std::shared_ptr<command_builder>>& commands, const std::string& line) {
    // This text survives when exec returns without having called back, so a missing answer shows
    // up as a mismatch. The callback writes to this local by reference and therefore has to run
    // before the return.
    std::string got = "<none>";
    autocomplete::exec(line, line.size(), commands, [&](value result, bool) {
        if (!result.defined()) got = "<undefined>";
        else if (std::holds_alternative<variant::list>(result.data()->base())) got = "[" + text::join(result.strings(), "|") + "]";
        else got = text_of(result);
    });
    return got;
}

// Holds an engine with names that share beginnings at several levels: build and bundle, three
// dependency commands, --jobs and --job-server. The tests complete against a copy of its command
// list.
class Completion : public testing::Test {
protected:
    void SetUp() override {
        auto& build = engine_.command("build [directory]");
        build.options.emplace_back("-j, --jobs <n>", "", nullptr);
        build.options.emplace_back("--job-server", "", nullptr);
        build.options.emplace_back("--kind <kind>", "", detail::adapt_autocomplete(std::vector<std::string>{"debug", "release"}));
        // The function goes through the callable overload, so the directory is read anew at each
        // completion and follows a change of the working directory; the fixed list given to --kind
        // does not change.
        build.autocomplete = detail::adapt_autocomplete(&autocomplete::files);
        engine_.command("bundle");
        engine_.command("dependency add");
        engine_.command("dependency audit");
        engine_.command("dependency list");
        engine_.command("[words...]", {}, {.catch_all = true});
        std::lock_guard lock(engine_.commands_mutex);
        commands_ = engine_.commands;
    }
    repl engine_;
    std::vector<std::shared_ptr<command_builder>> commands_;
};

TEST_F(Completion, NamesOptionsAndCandidates) {
    struct row {
        const char* line;
        std::string expected;
    };
    // A single fit ends with a blank, as in "build ", since the word is finished. Several fits
    // first extend the word to their common beginning, so "--jo" becomes "--job" without a blank,
    // and are listed once nothing can be added. An unknown word yields an empty list, not an
    // undefined result.
    const row rows[] = {
        {"bui", "build "},
        {"bu", "[build|bundle]"},
        {"dependency l", "dependency list "},
        {"dependency a", "[dependency add|dependency audit]"},
        {"dependency ad", "dependency add "},
        {"  bui", "  build "},
        {"build --jo", "build --job"},
        {"build --", "[--job-server|--jobs|--kind]"},
        {"build --kind r", "build --kind release "},
        {"frob", "[]"},
        {"", "[build|bundle|dependency add|dependency audit|dependency list|exit|help|quit]"},
    };
    for (const auto& r : rows) EXPECT_EQ(complete(commands_, r.line), r.expected) << r.line;
}

TEST_F(Completion, FileNamesAreQuotedAndNeverCarryControlBytes) {
    test::scratch_directory dir("completion");
    for (const char* d : {"my dir", "src", "it's"}) std::filesystem::create_directory(dir / d);
    for (const char* f : {"file1", "file2", ".hidden", "title\x1b]2;owned\x07"}) std::ofstream(dir / f) << "x";
    // The typed paths are relative, so the test moves into the scratch directory and goes back at
    // the end. EXPECT checks let the test run on after a mismatch and reach that step.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct row {
        const char* line;
        std::string expected;
    };
    const row rows[] = {
        {"build my", "build my\\ dir/"},
        {"build my\\ d", "build my\\ dir/"},
        {"build 'my d", "build my\\ dir/"},
        {"build it", "build it\\'s/"},
        {"build fi", "build file"},
        {"build file", "[file1|file2]"},
        {"build .h", "build .hidden "},
        {"build h", "[]"},  // hidden names only after "."
        {"build ti", "build title"},  // stops before the escape byte
        {"build title", "[title\x1b]2;owned\x07]"},
    };
    for (const auto& r : rows) EXPECT_EQ(complete(commands_, r.line), r.expected) << r.line;
    // Called directly, files returns the raw names, control bytes included; quoting and stopping
    // before such bytes belong to the completion around it.
    EXPECT_EQ(autocomplete::files(""), (std::vector<std::string>{"file1", "file2", "it's/", "my dir/", "src/",
                                                                 "title\x1b]2;owned\x07"}));
    std::filesystem::current_path(old);
}

TEST(CompletionText, Quoting) {
    EXPECT_EQ(autocomplete::detail::quote_word("a b'c\"d\\e"), "a\\ b\\'c\\\"d\\\\e");
    // Three forms in one word: an escaped blank, a quoted part with a blank inside, and a double
    // quote that is never closed and just disappears.
    EXPECT_EQ(autocomplete::detail::unquote_word("a\\ b'c d'\"e"), "a bc de");
}

TEST(CompletionText, PrettifyArray) {
    EXPECT_EQ(utilities::prettify_array({}, 80), "");
    EXPECT_EQ(utilities::prettify_array({"a", "bb"}, 80), "a  bb");
    // The longest item has two characters and two blanks follow it, so a cell is four wide and a
    // width of 5 holds one column. The last cell of a row is padded too.
    EXPECT_EQ(utilities::prettify_array({"a", "bb"}, 5), "a   \nbb  ");
    // An item wider than the line is not cut; the table falls back to one column.
    EXPECT_EQ(utilities::prettify_array({"long-item", "b"}, 3), "long-item  \nb          ");
}

TEST(CompletionText, TabCountingInTheSession) {
    repl engine;
    engine.command("alpha");
    engine.command("alps");
    engine.local.ui.attach(&engine);
    engine.show_prompt(engine.local);
    std::vector<std::string> outcomes;
    // Sets the typed line and then asks for its completion, as a Tab would. An undefined result is
    // recorded as "-", which keeps a Tab that shows nothing visible in the expected sequence.
    const auto press = [&](const std::string& line) {
        engine.local.ui.input(line);
        engine.local.get_autocomplete(line, [&](value, value result) {
            outcomes.push_back(!result.defined() ? "-"
                               : std::holds_alternative<variant::list>(result.data()->base())
                                   ? text::join(result.strings(), "|")
                                   : text_of(result));
        });
    };
    press("al");   // common prefix "alp": completed
    press("alp");  // first Tab of a list: nothing
    press("alp");  // second: the list
    press("alph");
    EXPECT_EQ(outcomes, (std::vector<std::string>{"alp", "-", "alpha|alps", "alpha "}));
    engine.local.ui.detach(&engine);
}

}  // namespace
}  // namespace ze::console::repl
