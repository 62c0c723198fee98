// Whole command lines run against the demo program: standard output, standard error
// and exit code, as a user of the program sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "console/cli/demo_program_test.hpp"
#include "console/cli/render_help.hpp"

namespace cli = ze::console::cli;

namespace {

// Gives an environment variable a value, or unsets it when value is null, and puts the former
// state back at the end of its scope. Guards on one variable have to nest, since the inner one
// saves what the outer one set. A test's local guards do nest inside the fixture's, because locals
// are destroyed before the fixture's members.
class env_guard {
public:
    env_guard(std::string name, const char* value) : name_(std::move(name)) {
        // The old value is copied before the environment changes, as setenv may invalidate the
        // pointer from getenv. An unset variable leaves old_ empty, which is kept apart from a
        // variable set to an empty string.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~env_guard() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, perhaps over a value set since.
    env_guard(const env_guard&) = delete;
    env_guard& operator=(const env_guard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Equality compares all three parts, so a row that expects an error also checks that nothing went
// to standard output, and the other way round.
struct outcome {
    std::string out;
    std::string err;
    int code;
    bool operator==(const outcome&) const = default;
};

// gtest uses this to show both sides of a failed comparison as text.
std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "{out=\"" << o.out << "\", err=\"" << o.err << "\", code=" << o.code << "}";
}

// Fresh string streams keep one run's output apart from the next. With width 0 the help takes its
// width from COLUMNS; a positive width wins over that variable.
outcome run_line(const cli::router& program, const std::vector<std::string>& words, int width = 0) {
    std::ostringstream out, err;
    int code = program.root.run(words, "demo", cli::io{&out, &err, {}, width});
    return {out.str(), err.str(), code};
}

// Plain help at 80 columns unless a test says otherwise.
class CommandLine : public ::testing::Test {
protected:
    // These members are set up before each test body and undone after it. Without them the
    // caller's own environment could colour the output, change the wrapping or fill in --jobs and
    // --token, and the expected texts would no longer match.
    env_guard no_color{"NO_COLOR", "1"};
    env_guard force_color{"FORCE_COLOR", nullptr};
    env_guard columns{"COLUMNS", "80"};
    env_guard jobs{"DEMO_JOBS", nullptr};
    env_guard token{"DEMO_TOKEN", nullptr};
    cli::router demo = cli::testing::make_demo_program();
};

// Command texts start at column 16: two spaces, the ten letters of dependency, the longest name,
// and four more spaces. The first line of build's text ends at column 76, and " for." would take
// it to 81, so the last word wraps.
const char* const root_help =
    "Usage: demo [OPTIONS] COMMAND [ARGS]...\n"
    "\n"
    "A demo program for the command-line tests.\n"
    "\n"
    "Commands:\n"
    "  build         Build the project in a directory, with as many jobs as asked\n"
    "                for.\n"
    "  run           Run a task with the arguments after --.\n"
    "  login         Log in with a token.\n"
    "  fail          Fail on purpose.\n"
    "  exit          Exit with a code.\n"
    "  status        Has no action, so it shows this help.\n"
    "  dependency    Manage dependencies.\n"
    "  steps         Run several steps from one line.\n"
    "\n"
    "Options:\n"
    "  -h, --help  Show this message and exit.\n";

// Option texts start at column 24, set by the widest entry: two spaces, the 20 characters of "-D,
// --define TEXT..." and two more. The --jobs text reaches column 78 with its default, and " [env:"
// would make it 84, so the whole note moves down.
const char* const build_help =
    "Usage: demo build [OPTIONS] [directory]\n"
    "\n"
    "Build the project in a directory, with as many jobs as asked for.\n"
    "\n"
    "Arguments:\n"
    "  directory    Project directory. [default: .]\n"
    "\n"
    "Options:\n"
    "  -h, --help            Show this message and exit.\n"
    "  -j, --jobs INTEGER    Parallel jobs; 0 picks one per processor. [default: 0]\n"
    "                        [env: DEMO_JOBS]\n"
    "  -v, --verbose         More output; repeat for more.\n"
    "  -r, --release         Optimised build.\n"
    "  -D, --define TEXT...  Add a preprocessor definition.\n"
    "  --mode TEXT           Build mode. [choices: debug, release] [default: debug]\n";

// In the usage line a required argument stands bare, an optional one is in brackets, and a
// variadic one has dots after the brackets.
const char* const run_help =
    "Usage: demo run [OPTIONS] task [arguments]...\n"
    "\n"
    "Run a task with the arguments after --.\n"
    "\n"
    "Arguments:\n"
    "  task    Task name. [required]\n"
    "  arguments    Arguments for the task.\n"
    "\n"
    "Options:\n"
    "  -h, --help  Show this message and exit.\n";

// The usage line shows the word that was typed, here the alias dep, so the rows that compare with
// this text all use dep and not dependency.
const char* const dependency_help =
    "Usage: demo dep [OPTIONS] COMMAND [ARGS]...\n"
    "\n"
    "Manage dependencies.\n"
    "\n"
    "Commands:\n"
    "  add       Add a dependency.\n"
    "  remove    Remove a dependency.\n"
    "\n"
    "Options:\n"
    "  -h, --help  Show this message and exit.\n";

const char* const status_help =
    "Usage: demo status [OPTIONS]\n"
    "\n"
    "Has no action, so it shows this help.\n"
    "\n"
    "Options:\n"
    "  -h, --help  Show this message and exit.\n";

std::string build_out(const std::string& values) { return "build " + values + "\n"; }
// jobs-given tells a supplied value from the default. It stays 0 when DEMO_JOBS is empty, and
// becomes 1 when the value comes from -j or from a filled DEMO_JOBS.
const std::string build_defaults = "dir=. jobs=0 verbose=0 release=0 define=[] mode=debug jobs-given=0";

// Words are matched exactly as typed, so Build is not build. An unknown option is reported without
// its attached value, as --nope for --nope=1, and -5 is taken as an option and not as a number.
TEST_F(CommandLine, RunsCommandsAndReportsUsageErrors) {
    struct row {
        std::vector<std::string> words;
        outcome expected;
    };
    // In the second row -vvr counts two and the later --verbose makes three, while -j4 and -DB
    // carry their values attached. An option that takes a value is refused inside a cluster, so
    // -rvj 3 fails on -j. Only the first "--" is consumed: "run t a -- --help -h --" passes on
    // --help, -h and the last "--".
    const row rows[] = {
        {{"build"}, {build_out(build_defaults), "", 0}},
        {{"b", "src", "-j4", "-vvr", "-D", "A", "-DB", "--define=C", "--mode", "release", "--verbose"},
         {build_out("dir=src jobs=4 verbose=3 release=1 define=[A,B,C] mode=release jobs-given=1"), "", 0}},
        {{"build", "--", "-j"}, {build_out("dir=-j jobs=0 verbose=0 release=0 define=[] mode=debug jobs-given=0"), "", 0}},
        {{"build", "-rvj", "3"}, {"", "Error: No such option: -j\n", 2}},
        {{"build", "--jobs"}, {"", "Error: Option '--jobs' requires an argument.\n", 2}},
        {{"build", "-j"}, {"", "Error: Option '-j' requires an argument.\n", 2}},
        {{"build", "--jobs", "x"}, {"", "Error: Invalid value for '--jobs': 'x' is not a valid integer.\n", 2}},
        {{"build", "--mode", "fast"},
         {"", "Error: Invalid value for '--mode': 'fast' is not one of 'debug', 'release'.\n", 2}},
        {{"build", "a", "b"}, {"", "Error: Got unexpected extra argument (b)\n", 2}},
        {{"build", "--nope=1"}, {"", "Error: No such option: --nope\n", 2}},
        {{"build", "-x"}, {"", "Error: No such option: -x\n", 2}},
        {{"build", "-5"}, {"", "Error: No such option: -5\n", 2}},
        {{"login"}, {"", "Error: Missing option '--token'.\n", 2}},
        {{"login", "-t", "abc"}, {"token=abc\n", "", 0}},
        {{"run"}, {"", "Error: Missing argument 'task'.\n", 2}},
        {{"run", "t"}, {"run t -\n", "", 0}},
        {{"run", "t", "a", "--", "--help", "-h", "--"}, {"run t [a,--help,-h,--]\n", "", 0}},
        {{"exit", "3", "--", "x", "-y"}, {"extra=[x,-y]\n", "", 3}},
        {{"exit", "0", "x", "-y"}, {"", "Error: No such option: -y\n", 2}},
        {{"fail"}, {"", "Error: it broke\n", 1}},
        {{"fail", "--odd"}, {"", "Error: unknown error\n", 1}},
        {{"status", "extra"}, {"", "Error: Got unexpected extra argument (extra)\n", 2}},
        {{"nope"}, {"", "Error: No such command 'nope'.\n", 2}},
        {{"Build"}, {"", "Error: No such command 'Build'.\n", 2}},
        {{"--version"}, {"", "Error: No such command '--version'.\n", 2}},
        {{"dependency", "add", "fmt"}, {"add fmt\n", "", 0}},
        {{"dep", "rm", "fmt"}, {"remove fmt\n", "", 0}},
        {{"dependency", "nope"}, {"", "Error: No such command 'nope'.\n", 2}},
        {{"dependency", "add"}, {"", "Error: Missing argument 'name'.\n", 2}},
    };
    // All rows run against the same program, so a run that left state behind, such as a verbose
    // count or a define, would show up in a later row.
    for (const auto& r : rows) {
        EXPECT_EQ(run_line(demo, r.words), r.expected) << "words: " << cli::testing::join(r.words);
    }
}

// The command line wins over the variable, and the variable over the default. An empty variable
// counts as not set, so an empty DEMO_TOKEN still leaves the required option missing. A bad value
// from the environment fails with the same message as a bad word, naming the option and not the
// variable.
TEST_F(CommandLine, EnvironmentFallbacks) {
    struct row {
        // Null unsets the variable, which is a separate case from the empty string.
        const char* jobs;
        const char* token;
        std::vector<std::string> words;
        outcome expected;
    };
    const row rows[] = {
        {"6", nullptr, {"build"}, {build_out("dir=. jobs=6 verbose=0 release=0 define=[] mode=debug jobs-given=1"), "", 0}},
        {"6", nullptr, {"build", "-j", "2"},
         {build_out("dir=. jobs=2 verbose=0 release=0 define=[] mode=debug jobs-given=1"), "", 0}},
        {"", nullptr, {"build"}, {build_out(build_defaults), "", 0}},
        {"x", nullptr, {"build"}, {"", "Error: Invalid value for '--jobs': 'x' is not a valid integer.\n", 2}},
        {nullptr, "from-env", {"login"}, {"token=from-env\n", "", 0}},
        {nullptr, "from-env", {"login", "--token=line"}, {"token=line\n", "", 0}},
        {nullptr, "", {"login"}, {"", "Error: Missing option '--token'.\n", 2}},
    };
    for (const auto& r : rows) {
        // Both guards end with the loop's turn, so no row sees another row's variables.
        env_guard jobs_env("DEMO_JOBS", r.jobs);
        env_guard token_env("DEMO_TOKEN", r.token);
        EXPECT_EQ(run_line(demo, r.words), r.expected) << "words: " << cli::testing::join(r.words);
    }
}

// The first word decides whose help is shown: "--help build" gives the root's, "build --help"
// gives build's. The same holds one level down, where "dep -h add" stops at the sub-group.
TEST_F(CommandLine, HelpAndCompletionExitWithZero) {
    struct row {
        std::vector<std::string> words;
        std::string out;
    };
    // In the row for b, "Usage: demo " takes up 12 characters, so replace(12, 5, "b") swaps the
    // five letters of build for the alias that was typed.
    const row rows[] = {
        {{}, root_help},
        {{"-h"}, root_help},
        {{"--help", "build"}, root_help},
        {{"build", "--help"}, build_help},
        {{"b", "-h"}, std::string(build_help).replace(12, 5, "b")},
        {{"build", "-j", "--help"}, build_help},  // found even where it would be a value
        {{"build", "-vh"}, build_help},           // from a flag cluster, after parsing
        {{"build", "--help=no"}, build_help},     // a flag ignores its attached value
        {{"run", "t", "--help", "--", "x"}, run_help},
        {{"status"}, status_help},
        {{"dep"}, dependency_help},
        {{"dep", "--help"}, dependency_help},
        {{"dep", "-h", "add"}, dependency_help},
        {{"--generate-completion", "zsh", "ignored", "words"},
         "#compdef demo\n_arguments '1:command:(build run login fail exit status dependency steps)'\n"},
    };
    for (const auto& r : rows) {
        // The parentheses around outcome keep the macro from splitting the braced list at its
        // commas.
        EXPECT_EQ(run_line(demo, r.words), (outcome{r.out, "", 0})) << "words: " << cli::testing::join(r.words);
    }
}

// The shell's name is case-sensitive too, so Bash is refused although bash is known. Both mistakes
// return 2, as other usage errors do.
TEST_F(CommandLine, CompletionRequestErrors) {
    EXPECT_EQ(run_line(demo, {"--generate-completion"}),
              (outcome{"", "Error: Missing option '--generate-completion' value.\n", 2}));
    EXPECT_EQ(run_line(demo, {"--generate-completion", "Bash"}),
              (outcome{"", "Error: Unsupported completion shell 'Bash' (expected bash, zsh, or fish).\n", 2}));
}

TEST_F(CommandLine, ParseErrorsWinOverHelpFromAFlagCluster) {
    // -hx is not the word -h, so the scan before parsing passes over it. The parser then fails on
    // x before the help flag from the same cluster can be looked at.
    EXPECT_EQ(run_line(demo, {"build", "-hx"}), (outcome{"", "Error: No such option: -x\n", 2}));
    // A help word before "--" is seen before parsing, so it wins.
    EXPECT_EQ(run_line(demo, {"build", "-x", "--help"}), (outcome{build_help, "", 0}));
}

TEST_F(CommandLine, ChainedGroupsRunEachSegment) {
    struct row {
        std::vector<std::string> words;
        outcome expected;
    };
    // A new segment starts at each member's name, and 2nd serves as another name for second. The
    // chain stops at the first segment with a non-zero code: "-c 3" on first keeps second from
    // running, and "-c 4" on second drops the last first. Help returns 0, so the chain goes on to
    // second after printing it.
    const row rows[] = {
        {{"steps", "first", "x", "second", "y"}, {"first [x]\nsecond [y]\n", "", 0}},
        {{"steps", "first", "2nd", "first"}, {"first []\nsecond []\nfirst []\n", "", 0}},
        {{"steps", "first", "-c", "3", "x", "second", "y"}, {"first [x]\n", "", 3}},
        {{"steps", "first", "a", "second", "-c", "4", "first"}, {"first [a]\nsecond []\n", "", 4}},
        {{"steps", "first", "--", "second"}, {"first []\nsecond []\n", "", 0}},  // a member's name always splits
        {{"steps", "x", "first"}, {"", "Error: No such command 'x'.\n", 2}},
        {{"steps", "first", "-c", "x", "second"},
         {"", "Error: Invalid value for '--code': 'x' is not a valid integer.\n", 2}},
        {{"steps", "first", "--help", "second"},
         {"Usage: demo steps first [OPTIONS]\n\nStep first.\n\nOptions:\n"
          "  -h, --help          Show this message and exit.\n"
          "  -c, --code INTEGER  [default: 0]\n"
          "second []\n",
          "", 0}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run_line(demo, r.words), r.expected) << "words: " << cli::testing::join(r.words);
    }
}

TEST_F(CommandLine, HelpWrapsAtTheGivenWidth) {
    // At 40 columns the argument text starts at column 15 and has 25 left, enough to stay beside
    // its name. Option texts would start at column 24 with only 16 left, below the limit of 20, so
    // they move under the names with an indent of six.
    const std::string narrow_build_help =
        "Usage: demo build [OPTIONS] [directory]\n"
        "\n"
        "Build the project in a directory, with\n"
        "as many jobs as asked for.\n"
        "\n"
        "Arguments:\n"
        "  directory    Project directory.\n"
        "               [default: .]\n"
        "\n"
        "Options:\n"
        // Too narrow for the options' two columns: each text goes under its name.
        "  -h, --help\n"
        "      Show this message and exit.\n"
        "  -j, --jobs INTEGER\n"
        "      Parallel jobs; 0 picks one per\n"
        "      processor. [default: 0] [env:\n"
        "      DEMO_JOBS]\n"
        "  -v, --verbose\n"
        "      More output; repeat for more.\n"
        "  -r, --release\n"
        "      Optimised build.\n"
        "  -D, --define TEXT...\n"
        "      Add a preprocessor definition.\n"
        "  --mode TEXT\n"
        "      Build mode. [choices: debug,\n"
        "      release] [default: debug]\n";
    {
        // The guard's block ends before the next check, so that one runs with COLUMNS back at 80
        // and proves that the width of 40 came from the io.
        env_guard narrow("COLUMNS", "40");
        EXPECT_EQ(run_line(demo, {"build", "--help"}).out, narrow_build_help);
    }
    // The io's own width wins over COLUMNS.
    EXPECT_EQ(run_line(demo, {"build", "--help"}, 40).out, narrow_build_help);

    // Under 20 columns beside the names, the texts go under them; nothing is wrapped
    // narrower than 10.
    const std::string tiny_root_help =
        "Usage:\n"
        "  demo\n"
        "  [OPTIONS]\n"
        "  COMMAND\n"
        "  [ARGS]...\n"
        "\n"
        "A demo\n"
        "program\n"
        "for the\n"
        "command-line\n"
        "tests.\n"
        "\n"
        "Commands:\n"
        "  build\n"
        "      Build the\n"
        "      project in\n"
        "      a\n"
        "      directory,\n"
        "      with as\n"
        "      many jobs\n"
        "      as asked\n"
        "      for.\n"
        "  run\n"
        "      Run a task\n"
        "      with the\n"
        "      arguments\n"
        "      after --.\n"
        "  login\n"
        "      Log in\n"
        "      with a\n"
        "      token.\n"
        "  fail\n"
        "      Fail on\n"
        "      purpose.\n"
        "  exit\n"
        "      Exit with\n"
        "      a code.\n"
        "  status\n"
        "      Has no\n"
        "      action, so\n"
        "      it shows\n"
        "      this help.\n"
        "  dependency\n"
        "      Manage\n"
        "      dependencies.\n"
        "  steps\n"
        "      Run\n"
        "      several\n"
        "      steps from\n"
        "      one line.\n"
        "\n"
        "Options:\n"
        "  -h, --help\n"
        "      Show this\n"
        "      message\n"
        "      and exit.\n";
    // A width of 3 is raised to the minimum, so command texts get 10 characters after their
    // indent: "Build the" takes 9, and adding project would make 17. A longer word such as
    // "dependencies." stays whole and sticks out.
    EXPECT_EQ(run_line(demo, {}, 3).out, tiny_root_help);

    // At 20 and 40 columns every help reads as one column of text: no line is wider than
    // the window, where a terminal would break it into a staircase.
    for (const int width : {20, 40}) {
        // The empty list gives the root's help, so the pages cover a group with commands, options
        // with long notes, and arguments.
        for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
                 {}, {"build", "--help"}, {"run", "--help"}, {"dependency", "--help"}}) {
            std::istringstream lines(run_line(demo, words, width).out);
            for (std::string line; std::getline(lines, line);) {
                // A word longer than the window can't be helped, nor an option's name
                // with the kind of its value.
                if (line.find(' ') == std::string::npos || line.starts_with("  -")) continue;
                // size() counts bytes, which equals columns here because the help is ASCII and the
                // fixture's NO_COLOR keeps escape codes out.
                EXPECT_LE(static_cast<int>(line.size()), width) << line << " in " << cli::testing::join(words);
            }
        }
    }
}

TEST_F(CommandLine, ColoursWhenForced) {
    // The fixture sets NO_COLOR, so it has to be unset before FORCE_COLOR is tried alone.
    env_guard plain("NO_COLOR", nullptr);
    env_guard forced("FORCE_COLOR", "1");
    // Option names carry two nested styles, which is why two resets follow them; headings and
    // argument names have one.
    EXPECT_EQ(run_line(demo, {"run", "--help"}).out,
              "\x1b[1mUsage:\x1b[0m demo run [OPTIONS] task [arguments]...\n"
              "\n"
              "Run a task with the arguments after --.\n"
              "\n"
              "\x1b[1mArguments:\x1b[0m\n"
              "  \x1b[36mtask\x1b[0m    Task name. [required]\n"
              "  \x1b[36marguments\x1b[0m    Arguments for the task.\n"
              "\n"
              "\x1b[1mOptions:\x1b[0m\n"
              "  \x1b[36m\x1b[1m-h, --help\x1b[0m\x1b[0m  Show this message and exit.\n");
    // Escape codes must not count towards a column's width: build is followed by the same nine
    // spaces as in the plain help.
    std::string root = run_line(demo, {}).out;
    EXPECT_NE(root.find("\n\x1b[1mCommands:\x1b[0m\n  \x1b[36mbuild\x1b[0m         Build the project"),
              std::string::npos);
    EXPECT_NE(root.find("  \x1b[36m\x1b[1m-h, --help\x1b[0m\x1b[0m  Show this message and exit.\n"), std::string::npos);
    // The reset comes before the line feed because print_error styles only the text and adds the
    // line feed after it.
    EXPECT_EQ(run_line(demo, {"nope"}).err, "\x1b[31mError: No such command 'nope'.\x1b[0m\n");
    EXPECT_EQ(run_line(demo, {"fail"}).err, "\x1b[31mError: it broke\x1b[0m\n");
}

TEST_F(CommandLine, PlainOutputHoldsNoEscapeSequences) {
    // Standard output of a test is not a terminal, so without FORCE_COLOR nothing is styled.
    env_guard unset_no_color("NO_COLOR", nullptr);
    if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
    // Two help pages, a usage error and a failing action together reach both the help and the
    // error output.
    for (const auto& words : std::vector<std::vector<std::string>>{{}, {"build", "-h"}, {"nope"}, {"fail"}}) {
        auto o = run_line(demo, words);
        // Help and errors go to different streams, so the two are joined and searched at once.
        EXPECT_EQ((o.out + o.err).find('\x1b'), std::string::npos) << cli::testing::join(words);
    }
}

}  // namespace
