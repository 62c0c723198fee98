// Manifests whose evaluation fails: each is named by its file and by the member it is, all
// of them at once, and what the manifest did itself is never told as a limit of pelk's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// A manifest that runs code of its own when evaluated: compiled, never read as a literal.
std::string manifest_doing(const std::string& body) {
    return "#include <cstdlib>\n#include <unistd.h>\n#include <ze/pm/project.hpp>\n"
           "static const int done = [] {\n    " + body + "\n    return 0;\n}();\n"
           "auto project = ze::pm::project().members_append(\"x\").create();\n";
}

// Members that run past the time limit (one switching its alarm off), and members that end their own evaluation with the
// sandbox program's codes for a limit and for headers of another version: one line each,
// naming the member and its manifest, said as what happened.
TEST(manifest_failures, every_member_whose_evaluation_fails_is_named_on_a_line_of_its_own) {
    temp_dir work;
    const fs::path root = work.path() / "ws";
    fs::create_directories(root / ".git");
    write_file(root / "package.json", R"({"schema": 6, "members": ["waiting", "fine", "sleepy", "exits-124", "exits-3"]})");
    write_file(root / "waiting/package.cpp", manifest_doing("alarm(0);\n    for (;;) pause();"));
    write_file(root / "sleepy/package.cpp", manifest_doing("sleep(600);"));
    write_file(root / "exits-124/package.cpp", manifest_doing("std::exit(124);"));
    write_file(root / "exits-3/package.cpp", manifest_doing("std::exit(3);"));
    write_file(root / "fine/package.json", R"({"schema": 6, "target": {"name": "fine", "sources": ["main.cpp"]}})");
    write_file(root / "fine/main.cpp", "int main() { return 0; }\n");
    run_options options = project_run(root);
    options.set["PELK_SANDBOX_CPU_LIMIT_SECONDS"] = "1";

    const run_result configured = run_pelk({"configure"}, options);
    EXPECT_EQ(configured.status, 1);
    const std::string late = ": the evaluation ran past the wall-clock limit of 6 seconds "
                             "(PELK_SANDBOX_CPU_LIMIT_SECONDS plus 5)\n";
    const auto own = [](int status) {
        return ": the evaluation failed (exit code 1): the manifest ended its evaluation itself, calling exit(" +
               std::to_string(status) + ") or the like, before a descriptor was given\n";
    };
    const std::string r = root.string();
    EXPECT_NE(configured.err.find("4 projects listed by " + r + " failed:\n" +
                                  "member waiting: " + r + "/waiting/package.cpp" + late +
                                  "member sleepy: " + r + "/sleepy/package.cpp" + late +
                                  "member exits-124: " + r + "/exits-124/package.cpp" + own(124) +
                                  "member exits-3: " + r + "/exits-3/package.cpp" + own(3)),
              std::string::npos)
        << configured.err;
    EXPECT_EQ(configured.err.find(".pelk/descriptors"), std::string::npos) << configured.err;
    EXPECT_EQ(configured.err.find("another version"), std::string::npos) << configured.err;
}

}  // namespace
