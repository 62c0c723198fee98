// A header read through a link means what the compiler read through it: a link pointed
// elsewhere right after the compiler read it (as an editor, a watcher or a checkout may do
// meanwhile) leaves nothing kept for what was read, and the next evaluation or build gives
// what the link leads to now, as a clean one does. The switch comes from the compile
// itself: a compiler that, once it has compiled, points the link elsewhere, so every round
// meets the switch after the read, whatever the machine's load.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace switched_links {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// A project in `root` (below the test's directory) with the headers both links may lead
// to, and the links as a round before left them: cfg.hpp a file's link (to a.hpp, MODE 1,
// or b.hpp, MODE 2), conf a directory's (to confA, SUB 1, or confB, SUB 2). What they lead
// to reads as MODE * 10 + SUB. `tools` is for the compiler beside it.
struct linked_project {
    fs::path root;
    fs::path tools;
};

linked_project linked_headers(const fs::path& work) {
    const linked_project made{work / "app", work / "tools"};
    const fs::path& root = made.root;
    fs::create_directories(root / ".git");
    fs::create_directories(made.tools);
    write_file(root / "a.hpp", "#define MODE 1\n");
    write_file(root / "b.hpp", "#define MODE 2\n");
    write_file(root / "confA/sub.hpp", "#define SUB 1\n");
    write_file(root / "confB/sub.hpp", "#define SUB 2\n");
    fs::create_symlink("a.hpp", root / "cfg.hpp");
    fs::create_directory_symlink("confB", root / "conf");
    return made;
}

// A compiler that, after compiling anything whose command names `compiled`, points
// cfg.hpp from a.hpp to b.hpp and conf from confA to confB: each once, as a link that
// leads there already is left alone.
fs::path switching_compiler(const fs::path& tools, const fs::path& root, const std::string& compiled) {
    const fs::path compiler = fs::exists("/usr/bin/c++") ? fs::path("/usr/bin/c++") : fs::path("/usr/local/bin/c++");
    const fs::path wrapper = tools / "switching-c++";
    write_file(wrapper, "#!/bin/sh\n'" + compiler.string() + "' \"$@\" || exit $?\n"
                        "case \"$*\" in *" + compiled + "*) ;; *) exit 0 ;; esac\n"
                        "cd '" + root.string() + "' || exit 1\n"
                        "[ \"$(readlink cfg.hpp)\" = a.hpp ] && ln -sfn b.hpp cfg.hpp\n"
                        "[ \"$(readlink conf)\" = confA ] && ln -sfn confB conf\n"
                        "exit 0\n");
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return wrapper;
}

// Rounds of a file's link and a directory's in turn: the link is pointed back at its
// first target, so that what was read changed, `switched` runs the compile that points it
// away again, and `settled` checks what the next run gives.
void rounds(int count, const fs::path& root, const std::function<run_result(int)>& switched,
            const std::function<void()>& settled) {
    for (int round = 0; round < count; ++round) {
        const bool directory = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (directory ? ", a directory's link" : ", a file's link"));
        const fs::path link = root / (directory ? "conf" : "cfg.hpp");
        fs::remove(link);
        if (directory) {
            fs::create_directory_symlink("confA", link);
        } else {
            fs::create_symlink("a.hpp", link);
        }
        const run_result result = switched(round);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(fs::read_symlink(link), directory ? "confB" : "b.hpp") << "the compile never switched it: " << result.err;
        settled();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The value the configured project's options give the -D option named, as in
// "-DV_app=VALUE": what the manifest's meaning kept in the configuration cache says.
std::string configured(const fs::path& root, const std::string& name) {
    const std::string configuration = read_file(root / ".pelk/configuration.json");
    const std::string option = "\"-D" + name + "=";
    const std::size_t at = configuration.find(option);
    if (at == std::string::npos) return "(no " + option + " in " + configuration + ")";
    const std::size_t end = configuration.find('"', at + 1);
    return configuration.substr(at + option.size(), end - at - option.size());
}

// The manifest's compile: the run that meets the switch evaluates the manifest again for
// what the links lead to now, by each command that evaluates (configure, build, a
// reconfiguring configure); the next configure evaluates nothing and keeps that meaning.
// The manifest's compiler runs unconfined here: confined, it could write no link beside it.
TEST(switched_links, a_manifest_means_what_its_links_lead_to) {
    temp_dir work;
    const auto [root, tools] = linked_headers(work.path());
    write_file(root / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include "cfg.hpp"
#include "conf/sub.hpp"
auto project = ze::pm::project().target_set(ze::pm::target().name_set("app").sources_append({"main.cpp"})
    .options_append("-DV_app=" + std::to_string(MODE * 10 + SUB)).create()).create();
)");
    write_file(root / "main.cpp", "int main() { return 0; }\n");
    run_options options = project_run(root);
    options.set["PELK_HOST_CXX"] = switching_compiler(tools, root, "package.cpp").string();
    options.set["PELK_CONFINEMENT"] = "off";
    // The manifest API precompiled for this compiler goes with the test.
    options.set["XDG_CACHE_HOME"] = (work.path() / "cache").string();
    const std::vector<std::vector<std::string>> commands = {{"configure"}, {"build"}, {"configure", "-r"}};
    rounds(
        10, root,
        [&](int round) {
            const std::vector<std::string>& command = commands[static_cast<std::size_t>(round) % commands.size()];
            SCOPED_TRACE("pelk " + command.front() + (command.size() > 1 ? " " + command[1] : ""));
            const run_result result = run_pelk(command, options);
            EXPECT_NE(result.err.find("Evaluating "), std::string::npos) << result.err;
            return result;
        },
        [&] {
            const run_result next = run_pelk({"configure"}, options);
            ASSERT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(next.err.find("Evaluating "), std::string::npos) << next.err;
            EXPECT_EQ(configured(root, "V_app"), "22");
        });
}

// A source's compile: the build that meets the switch, or the next, compiles the source
// again for what the links lead to now; the program prints what a clean build's prints.
TEST(switched_links, an_object_is_of_what_its_links_lead_to) {
    temp_dir work;
    const auto [root, tools] = linked_headers(work.path());
    write_file(root / "package.json",
               R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"]}})");
    write_file(root / "main.cpp", "#include <cstdio>\n#include \"cfg.hpp\"\n#include \"conf/sub.hpp\"\n"
                                  "int main() { std::printf(\"%d\\n\", MODE * 10 + SUB); }\n");
    // The shipped g++ toolchain, compiling with the switching compiler.
    const std::string compiler_field = R"("compiler_executable": "/usr/bin/c++")";
    std::string toolchain = read_file(prefix() / "share/pelk/toolchains/g++/toolchain.json");
    const std::size_t at = toolchain.find(compiler_field);
    ASSERT_NE(at, std::string::npos) << toolchain;
    toolchain.replace(at, compiler_field.size(),
                      R"("compiler_executable": ")" + switching_compiler(tools, root, "main.cpp").string() + "\"");
    write_file(tools / "toolchains/g++/toolchain.json", toolchain);
    run_options options = project_run(root);
    options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (tools / "toolchains").string();
    options.set["PELK_CONFINEMENT_READABLE"] = tools.string();
    const auto printed = [&] { return run({(root / ".pelk/build/app/app").string()}).out; };
    rounds(
        4, root,
        [&](int) {
            const run_result result = run_pelk({"build"}, options);
            EXPECT_NE(result.err.find("Compiling main.cpp"), std::string::npos) << result.err;
            return result;
        },
        [&] {
            const run_result next = run_pelk({"build"}, options);
            ASSERT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(printed(), "22\n");
            const run_result no_op = run_pelk({"build"}, options);
            ASSERT_EQ(no_op.status, 0) << no_op.err;
            EXPECT_EQ(no_op.err.find("Compiling"), std::string::npos) << no_op.err;
        });
}

}  // namespace switched_links
