/*
 * Checks the generated completion scripts in two ways: by comparing their exact text for small
 * trees, and by loading them in a real shell and comparing what it prints. The shell tests share
 * one path: shell_dir writes the script into a scratch directory, runs a driver that sources or
 * parses it there, and hands back the output. The quoting tests use a tree whose names and
 * descriptions hold touch commands, so a marker file found afterwards means that some of that text
 * was executed. Tests that run a shell state that need first through PELK_REQUIRE_PEER.
 */
#include "console/cli/completion_script.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/cli/demo_program_test.hpp"
#include "console/cli/usage_error.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace cli = ze::console::cli;
namespace fs = std::filesystem;

namespace {

using ze::test::have_program;

// Program and command names are plain words here, so the expected scripts show them bare. The
// description turns up in the fish script only, because the bash and zsh scripts carry names
// alone.
cli::group one_command_group() {
    cli::group grp("tool");
    cli::command build("build");
    build.description = "Build it";
    grp.add_command(std::move(build));
    return grp;
}

// A scratch directory in which scripts are written and shells run.
class shell_dir {
public:
    const fs::path& path() const { return path_; }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a shell opens it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

    // Runs the driver text with shell inside the directory; standard output and error.
    std::string run(const std::string& shell, const std::string& driver) const {
        write("driver", driver);
        // The cd makes ./script resolve and lets a stray touch leave its file where exists()
        // looks. Errors join the output, so a shell's complaint breaks the text comparison, and
        // the empty input keeps a shell from waiting on the terminal. The shell text is pasted in
        // unquoted, which lets callers pass options, as in "fish --no-config".
        std::string command = "cd '" + path_.string() + "' && " + shell + " driver > output 2>&1 < /dev/null";
        std::system(command.c_str());
        std::ifstream in(path_ / "output");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool exists(const std::string& name) const { return fs::exists(path_ / name); }

private:
    // Must stay declared before path_, which is initialised from it: members are initialised in
    // declaration order.
    ze::test::scratch_directory scratch_{"completion"};
    const fs::path path_ = scratch_.path();
};

// Names and descriptions that would run commands or break the script if written bare.
cli::group hostile_group() {
    cli::group grp("demo");
    // The names use ${IFS} where a command needs a blank: it becomes one only on expansion, so the
    // names stay free of blanks yet would still run touch if a shell expanded them. The
    // descriptions cover both kinds of quote, backquotes, a line break, fish's parentheses and a
    // final backslash.
    const std::pair<const char*, const char*> members[] = {
        {"build", "Build it; don't `touch desc-backtick`"},
        {"it's", "Quote ' and \" and $(touch desc-subst) and $HOME"},
        {"$(touch${IFS}name-subst)", "Back\\slash \\' and a\nnew line"},
        {"`touch${IFS}name-backtick`", "(touch fish-subst)"},
        {"a\"b", "Ends in a backslash \\"},
        {"semi;colon", "&& touch desc-and ||"},
    };
    for (const auto& [name, description] : members) {
        cli::command cmd(name);
        cmd.description = description;
        grp.add_command(std::move(cmd));
    }
    // Left bare, {a,b} can expand to the two words a and b. Adding it as a sub-group also sends a
    // name from the second loop of members_of through the quoting.
    cli::group sub("{a,b}");
    sub.description = "braces";
    grp.groups.push_back(std::make_unique<cli::group>(std::move(sub)));
    return grp;
}

// No blanks in names: the completion function splits the words that compgen prints.
const std::vector<std::string> hostile_names = {"build", "it's", "$(touch${IFS}name-subst)", "`touch${IFS}name-backtick`",
                                                "a\"b", "semi;colon", "{a,b}"};
// These are the files that the touch commands in hostile_group would create. A new touch there
// needs its file name here, or its execution would go unnoticed.
const std::vector<std::string> markers = {"desc-backtick", "desc-subst", "name-subst", "name-backtick",
                                          "fish-subst", "desc-and"};

// Ends each word with a newline, the form that printf '%s\n' and print -rl give in the drivers.
std::string lines_of(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += w + "\n";
    return out;
}

}  // namespace

TEST(CompletionScript, OneCommandForEachShell) {
    auto grp = one_command_group();
    EXPECT_EQ(cli::generate_completion_script(grp, "bash"),
              "_tool_complete() {\n"
              "  COMPREPLY=( $(compgen -W 'build' -- \"${COMP_WORDS[COMP_CWORD]}\") )\n"
              "}\n"
              "complete -F _tool_complete tool\n");
    EXPECT_EQ(cli::generate_completion_script(grp, "zsh"), "#compdef tool\n_arguments '1:command:(build)'\n");
    EXPECT_EQ(cli::generate_completion_script(grp, "fish"), "complete -c tool -f -a build -d 'Build it'\n");
    // The fish script is one line per member with nothing around them, so a group without members
    // gives an empty text.
    EXPECT_EQ(cli::generate_completion_script(cli::group("empty"), "fish"), "");
}

TEST(CompletionScript, CommandsBeforeSubGroupsInDeclarationOrder) {
    auto demo = cli::testing::make_demo_program();
    EXPECT_EQ(cli::generate_completion_script(demo.root, "zsh"),
              "#compdef demo\n_arguments '1:command:(build run login fail exit status dependency steps)'\n");
    std::string fish = cli::generate_completion_script(demo.root, "fish");
    // Cuts out the first line, its newline included, so the comparison covers the whole line and
    // not just a prefix.
    EXPECT_EQ(fish.substr(0, fish.find('\n') + 1),
              "complete -c demo -f -a build -d 'Build the project in a directory, with as many jobs as asked for.'\n");
    // The leading newline ties the match to the start of a line, and the two sub-groups must
    // follow each other directly.
    EXPECT_NE(fish.find("\ncomplete -c demo -f -a dependency -d 'Manage dependencies.'\n"
                        "complete -c demo -f -a steps -d 'Run several steps from one line.'\n"),
              std::string::npos);
}

TEST(CompletionScript, RefusesOtherShells) {
    auto grp = one_command_group();
    // The shell name is compared exactly, so other capitals and the empty word are refused like an
    // unknown shell.
    for (const char* shell : {"Bash", "ZSH", "tcsh", ""}) {
        try {
            cli::generate_completion_script(grp, shell);
            ADD_FAILURE() << "accepted " << shell;
        } catch (const cli::usage_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Unsupported completion shell '") + shell + "' (expected bash, zsh, or fish).");
        }
    }
}

TEST(CompletionScript, BashCompletesTheDemoProgram) {
    PELK_REQUIRE_PEER(have_program("bash"), "bash");
    shell_dir dir;
    dir.write("script", cli::generate_completion_script(cli::testing::make_demo_program().root, "bash"));
    std::string driver =
        "source ./script\n"
        "complete -p demo\n"
        "for prefix in bu '' dep zzz; do\n"
        "  COMP_WORDS=(demo \"$prefix\"); COMP_CWORD=1; COMPREPLY=()\n"
        "  _demo_complete\n"
        "  echo \"$prefix: ${COMPREPLY[*]}\"\n"
        "done\n";
    // The driver sets COMP_WORDS and COMP_CWORD by hand, as bash does when a completion is asked
    // for, and calls the function directly. The empty prefix matches every name, while zzz matches
    // none and leaves only the blank that follows the colon.
    EXPECT_EQ(dir.run("bash", driver),
              "complete -F _demo_complete demo\n"
              "bu: build\n"
              ": build run login fail exit status dependency steps\n"
              "dep: dependency\n"
              "zzz: \n");
}

TEST(CompletionScript, FishCompletesTheDemoProgram) {
    PELK_REQUIRE_PEER(have_program("fish"), "fish");
    shell_dir dir;
    dir.write("script", cli::generate_completion_script(cli::testing::make_demo_program().root, "fish"));
    // complete -C prints the candidates for a command line, each with a tab and its description;
    // "st" has to find both status and steps.
    EXPECT_EQ(dir.run("fish --no-config", "source ./script\ncomplete -C 'demo bu'\ncomplete -C 'demo st'\n"),
              "build\tBuild the project in a directory, with as many jobs as asked for.\n"
              "status\tHas no action, so it shows this help.\n"
              "steps\tRun several steps from one line.\n");
}

TEST(CompletionScript, ZshAcceptsTheDemoScript) {
    PELK_REQUIRE_PEER(have_program("zsh"), "zsh");
    shell_dir dir;
    dir.write("script", cli::generate_completion_script(cli::testing::make_demo_program().root, "zsh"));
    // With -n zsh parses without executing, so the first run must print nothing. The second parses
    // the generated script itself and prints ok only when zsh accepts it, so any message from
    // either run breaks the match.
    EXPECT_EQ(dir.run("zsh -n", "source ./script\n") + dir.run("sh", "zsh -n script && echo ok\n"), "ok\n");
}

TEST(CompletionScript, BashQuotesHostileNames) {
    PELK_REQUIRE_PEER(have_program("bash"), "bash");
    shell_dir dir;
    dir.write("script", cli::generate_completion_script(hostile_group(), "bash"));
    std::string driver =
        "source ./script\n"
        "COMP_WORDS=(demo ''); COMP_CWORD=1; COMPREPLY=()\n"
        "_demo_complete\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
        "COMP_WORDS=(demo 'it'); COMP_CWORD=1; COMPREPLY=()\n"
        "_demo_complete\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The empty prefix must return every name unchanged and in order, then the prefix "it" must
    // return the name with the quote alone.
    EXPECT_EQ(dir.run("bash", driver), lines_of(hostile_names) + "it's\n");
    // Checked after loading and completing, since a name could be executed at either moment.
    for (const auto& marker : markers) EXPECT_FALSE(dir.exists(marker)) << marker;
}

TEST(CompletionScript, ZshQuotesHostileNames) {
    PELK_REQUIRE_PEER(have_program("zsh"), "zsh");
    shell_dir dir;
    dir.write("script", cli::generate_completion_script(hostile_group(), "zsh"));
    EXPECT_EQ(dir.run("sh", "zsh -n script && echo ok\n"), "ok\n");
    // The completion system evaluates the words between the parentheses of the action;
    // this stand-in does the same and prints what it got.
    std::string driver =
        "_arguments() {\n"
        "  local action=${1#*:*:}\n"
        "  local -a ws\n"
        "  eval \"ws=( ${action[2,-2]} )\"\n"
        "  print -rl -- \"${ws[@]}\"\n"
        "}\n"
        "source ./script\n";
    // From '1:command:(build ...)' the driver strips the text up to the second colon, then the two
    // parentheses, and eval expands what is left. One level of quoting is used up when the script
    // is sourced and the other by this eval, so the plain names must come out. The -f option skips
    // the user's startup files.
    EXPECT_EQ(dir.run("zsh -f", driver), lines_of(hostile_names));
    for (const auto& marker : markers) EXPECT_FALSE(dir.exists(marker)) << marker;
}

TEST(CompletionScript, FishQuotesHostileNamesAndDescriptions) {
    PELK_REQUIRE_PEER(have_program("fish"), "fish");
    shell_dir dir;
    auto grp = hostile_group();
    // fish keeps blanks in a candidate and runs a parenthesised command in an unquoted one.
    grp.add_command(cli::command("(touch fish-name)"));
    dir.write("script", cli::generate_completion_script(grp, "fish"));
    // The blank after demo asks for a new, empty word, so every member is a candidate.
    std::string out = dir.run("fish --no-config", "source ./script\ncomplete -C 'demo '\n");
    auto names = hostile_names;
    names.push_back("(touch fish-name)");
    for (const auto& name : names) {
        // Each name is looked for at the start of a line, in whatever order fish lists them; the
        // newline put before the output lets the first line match too.
        EXPECT_NE(("\n" + out).find("\n" + name), std::string::npos) << name << " missing from:\n" << out;
    }
    EXPECT_NE(out.find("it's\tQuote ' and \" and $(touch desc-subst) and $HOME"), std::string::npos) << out;
    // The final backslash has to be doubled in the script, or it would escape the quote that
    // closes the description.
    EXPECT_NE(out.find("a\"b\tEnds in a backslash \\"), std::string::npos) << out;
    for (const auto& marker : markers) EXPECT_FALSE(dir.exists(marker)) << marker;
    // Checked apart from markers because only this test adds the name that would create the file.
    EXPECT_FALSE(dir.exists("fish-name"));
}
