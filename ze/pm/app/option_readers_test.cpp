/*
 * Checks how parsed command lines and PELK_BUILD_JOBS turn into build options, project directories
 * and package names. The words go through the command table of a real application_view, so the
 * option names and short forms under test are those the program declares. Checks run inside a
 * callback that gets the parsed context, and expected errors are compared as message texts. The
 * build options test changes the process environment, so the order of its setenv and unsetenv
 * calls matters to the cases between them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "console/cli/context.hpp"
#include "console/cli/group.hpp"
#include "console/cli/parse_arguments.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

namespace cli = ze::console::cli;
namespace fs = std::filesystem;
using ze::pm::application_view;

// Gives the message of the exception, or an empty text when nothing was thrown, so comparing with
// an expected message also fails if the call succeeds.
std::string failure(auto&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Parses the words for one command of the real table and hands the context to check.
template <class Check>
void with_parsed(const std::string& command_name, const std::vector<std::string>& words, Check check) {
    // The view owns the command table and has to outlive the loop and the check.
    application_view view(std::vector<std::string>{});
    for (const auto& command : view.router.root.commands) {
        if (command->name != command_name) continue;
        cli::context ctx(cli::io{&std::cout, &std::cerr, {}, 0});
        cli::detail::parse_arguments(words, command->options, command->arguments, ctx, false);
        check(ctx);
        return;
    }
    // FAIL returns without a value, which is why this helper is void and results leave through the
    // captures of check.
    FAIL() << "no command " << command_name;
}

TEST(option_readers, jobs_from_the_environment) {
    EXPECT_EQ(application_view::jobs_parse("1"), 1u);
    EXPECT_EQ(application_view::jobs_parse("4294967295"), 4294967295u);
    // The cases reach different conditions: "0" is below the range, "" has no digits, "4294967296"
    // has ten digits but is one above the maximum, "99999999999" is too long, and the others hold
    // a character that is no digit.
    for (const char* bad : {"0", "-1", " 4", "4x", "", "4294967296", "99999999999", "+3"}) {
        EXPECT_EQ(failure([&] { application_view::jobs_parse(bad); }),
                  std::string("PELK_BUILD_JOBS takes a number of 1 or more, not '") + bad + "'");
    }
}

TEST(option_readers, build_options) {
    ::unsetenv("PELK_BUILD_JOBS");
    // With neither flag nor variable, jobs stays 0, a value that neither source can set.
    with_parsed("build", {}, [](const cli::context& ctx) {
        auto options = application_view::build_options(ctx);
        EXPECT_EQ(options.jobs, 0u);
        EXPECT_TRUE(options.hooks);
        EXPECT_FALSE(options.force);
    });
    with_parsed("build", {"-j", "3", "--no-hooks", "-f", "-t", "clang"}, [](const cli::context& ctx) {
        auto options = application_view::build_options(ctx);
        EXPECT_EQ(options.jobs, 3u);
        EXPECT_FALSE(options.hooks);
        EXPECT_TRUE(options.force);
        EXPECT_EQ(options.toolchain, "clang");
    });
    // The flag has its own message, which names --jobs and not the variable.
    with_parsed("build", {"--jobs", "0"}, [](const cli::context& ctx) {
        EXPECT_EQ(failure([&] { application_view::build_options(ctx); }), "--jobs takes a number of 1 or more, not 0");
    });
    ::setenv("PELK_BUILD_JOBS", "5", 1);
    with_parsed("build", {}, [](const cli::context& ctx) { EXPECT_EQ(application_view::build_options(ctx).jobs, 5u); });
    // The variable still says 5 here, so 2 shows that the flag wins.
    with_parsed("build", {"-j", "2"}, [](const cli::context& ctx) {
        EXPECT_EQ(application_view::build_options(ctx).jobs, 2u);
    });
    ::setenv("PELK_BUILD_JOBS", "x", 1);
    // Another command goes through the same reader and meets the same check of the variable.
    with_parsed("uninstall", {}, [](const cli::context& ctx) {
        EXPECT_EQ(failure([&] { application_view::build_options(ctx); }),
                  "PELK_BUILD_JOBS takes a number of 1 or more, not 'x'");
    });
    ::setenv("PELK_BUILD_JOBS", "", 1);
    // The variable is empty now and counts as not set. Left at "x" it would throw first, since
    // jobs are read before the prefix.
    with_parsed("pack", {"--prefix", ""}, [](const cli::context& ctx) {
        EXPECT_EQ(failure([&] { application_view::build_options(ctx); }), "--prefix takes a directory");
    });
    with_parsed("build", {"--sysroot="}, [](const cli::context& ctx) {
        EXPECT_EQ(failure([&] { application_view::build_options(ctx); }), "--sysroot takes a directory");
    });
    // Unlike --prefix and --sysroot, an empty --root is accepted, and the name of a package
    // manager is passed on without a check.
    with_parsed("install", {"--root", "", "--package-manager", "nope"}, [](const cli::context& ctx) {
        auto options = application_view::build_options(ctx);
        EXPECT_EQ(options.root, "");
        EXPECT_EQ(options.package_manager, "nope");
    });
    ::unsetenv("PELK_BUILD_JOBS");
}

TEST(option_readers, project_directory) {
    const ze::test::scratch_directory scratch("pelk-readers");
    const fs::path& root = scratch.path();
    fs::create_directories(root / "app");
    fs::create_directories(root / "empty");
    std::ofstream(root / "app" / "package.json") << "{}";
    std::ofstream(root / "file");
    // Errors are caught inside the callback and returned with a prefix, so a path and a failure
    // can be compared in the same way.
    auto read = [](const std::string& directory) {
        std::string result;
        with_parsed("build", {directory}, [&](const cli::context& ctx) {
            try {
                result = application_view::project_directory(ctx).string();
            } catch (const std::exception& error) {
                result = std::string("error: ") + error.what();
            }
        });
        return result;
    };
    // These three spell one directory differently and must give the same path. The comparison
    // needs scratch.path() to be absolute and normalized itself.
    EXPECT_EQ(read((root / "app").string()), (root / "app").string());
    EXPECT_EQ(read((root / "app").string() + "/"), (root / "app").string());
    EXPECT_EQ(read((root / "empty" / ".." / "app").string()), (root / "app").string());
    // This message and the next repeat the text as typed; the one about the missing manifest shows
    // the normalized path, without the trailing slash.
    EXPECT_EQ(read("/no/such/dir"), "error: Directory /no/such/dir doesn't exist");
    EXPECT_EQ(read((root / "file").string()), "error: " + (root / "file").string() + " isn't a directory");
    EXPECT_EQ(read((root / "empty").string() + "/"),
              "error: Failed to find package.cpp or package.json in " + (root / "empty").string());
}

TEST(option_readers, packages_of_an_index_or_directories) {
    using pair = std::pair<std::string, std::string>;
    EXPECT_EQ(application_view::package_split("fmt@>=10"), (pair{"fmt", ">=10"}));
    EXPECT_EQ(application_view::package_split("@acme/json"), (pair{"@acme/json", ""}));
    EXPECT_EQ(application_view::package_split("@acme/json@1.2"), (pair{"@acme/json", "1.2"}));
    // An @ with nothing after it gives the same empty second part as no @ at all.
    EXPECT_EQ(application_view::package_split("fmt@"), (pair{"fmt", ""}));
    EXPECT_EQ(application_view::package_split("@"), (pair{"@", ""}));

    // The word "directory" stands for nullopt, that is, for an argument that names no package.
    auto published = [](const std::string& text) -> std::string {
        std::string result = "directory";
        with_parsed("install", {text}, [&](const cli::context& ctx) {
            if (auto dependency = application_view::published(ctx)) {
                result = dependency->indexed_name() + " " + dependency->constraint;
            }
        });
        return result;
    };
    // The space at the end is the separator of the lambda before an empty constraint.
    EXPECT_EQ(published("fmt"), "fmt ");
    // A bare version comes back as an exact constraint, "= 10.2".
    EXPECT_EQ(published("fmt@10.2"), "fmt = 10.2");
    EXPECT_EQ(published("fmt@>=10"), "fmt >= 10");
    EXPECT_EQ(published("@acme/json"), "@acme/json ");
    EXPECT_EQ(published("./fmt"), "directory");
    EXPECT_EQ(published("libs/fmt"), "directory");
    // Nothing here looks like a path; the capital letter makes the name invalid.
    EXPECT_EQ(published("Fmt"), "directory");
    EXPECT_EQ(published("/"), "directory");
}

}  // namespace
