// A manifest means what its files said when it was evaluated: a header edited while the
// manifest is evaluated never leaves the old meaning behind under the new header's key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// The plug-in records in the directory: each is written once its compile has ended, just
// before the plug-in is evaluated.
bool holds_a_record(const fs::path& directory) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".record") return true;
    }
    return false;
}

int evaluations(const std::string& err) {
    int count = 0;
    for (std::size_t at = err.find("Evaluating "); at != std::string::npos; at = err.find("Evaluating ", at + 1)) {
        ++count;
    }
    return count;
}

// The manifest waits, as a slow one would, until the test has rewritten the header it
// included: the edit lands after the compile read it and before the evaluation's end.
TEST(manifest_evaluation, a_header_edited_while_the_manifest_is_evaluated_gives_the_new_meaning) {
    temp_dir work;
    const fs::path root = work.path() / "app";
    fs::create_directories(root / ".git");
    const fs::path descriptors = root / ".pelk/descriptors";
    // In the plug-in's own directory, which the evaluation is given to read.
    const fs::path go = descriptors / "go";
    write_file(root / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include <unistd.h>
#include "cfg.hpp"
static const bool waited = [] {
    while (access(")" + go.string() + R"(", F_OK) != 0) usleep(1000);
    return true;
}();
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append(APP_OPT).create()).create();
)");
    write_file(root / "cfg.hpp", "#define APP_OPT \"-DMODE=1\"\n");
    write_file(root / "main.cpp", "#include <cstdio>\nint main() { std::printf(\"MODE=%d\\n\", MODE); }\n");
    run_options options = project_run(root);
    // The evaluation waits on the test: a limit no loaded machine reaches.
    options.set["PELK_SANDBOX_CPU_LIMIT_SECONDS"] = "600";

    std::future<run_result> first = std::async(std::launch::async, [&] { return run_pelk({"build"}, options); });
    while (!holds_a_record(descriptors) &&
           first.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    write_file(root / "cfg.hpp", "#define APP_OPT \"-DMODE=2\"\n");
    write_file(go, "");
    const run_result built = first.get();
    ASSERT_EQ(built.status, 0) << built.err;

    // What the header says now is what the program is built with, from now on; the next
    // build evaluates nothing.
    for (const char* which : {"the next build", "a no-op build"}) {
        SCOPED_TRACE(which);
        const run_result again = run_pelk({"build"}, options);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(evaluations(again.err), 0) << again.err;
        const std::string commands = read_file(root / "compile_commands.json");
        EXPECT_NE(commands.find("-DMODE=2"), std::string::npos) << commands;
        EXPECT_EQ(run({(root / ".pelk/build/app/app").string()}).out, "MODE=2\n");
    }
}

}  // namespace
