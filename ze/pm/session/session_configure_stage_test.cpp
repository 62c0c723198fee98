// The configure stage builds the libraries others use side by side, as a build does, and
// leaves exactly what building them one after another in project order left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ze/pm/project_manager.hpp"
#include "ze/pm/session/build_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::build_options;
using ze::pm::project_manager;
using session = ze::pm::project_manager::session;

class session_configure_stage : public ze::pm::testing::build_workspace {
protected:
    void SetUp() override {
        build_workspace::SetUp();
        // A chain (app on gamma on beta on alpha), a library beside it that the chain's
        // middle uses too (side), and one that nothing uses (loose): only configured.
        write("package.json", R"({"schema": 6, "members": ["alpha", "beta", "side", "gamma", "loose", "app"]})");
        library("alpha", "static-library", {});
        library("beta", "static-library", {"alpha"});
        library("side", "shared-library", {});
        library("gamma", "shared-library", {"beta", "side"});
        library("loose", "static-library", {"alpha"});
        write("app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",
            "sources": ["src/main.cpp"], "dependencies": ["gamma"]}})");
        write("app/src/main.cpp", "#include \"gamma.hpp\"\nint main() { return gamma() == 3 ? 0 : 1; }\n");
    }

    void library(const std::string& name, const std::string& type, const std::vector<std::string>& uses) {
        std::string list;
        std::string includes;
        std::string sum = "1";
        for (const auto& each : uses) {
            list += (list.empty() ? "\"" : ", \"") + each + "\"";
            includes += "#include \"" + each + ".hpp\"\n";
            sum += " + " + each + "() - 1";
        }
        write(name + "/package.json", R"({"schema": 6, "target": {"name": ")" + name + R"(", "type": ")" + type +
                                          R"(", "version": "1.2.0", "sources": ["src/)" + name +
                                          R"(.cpp"], "include_directories": ["include"], "dependencies": [)" + list +
                                          "]}}");
        write(name + "/include/" + name + ".hpp", "#pragma once\nint " + name + "();\n");
        write(name + "/src/" + name + ".cpp",
              includes + "#include \"" + name + ".hpp\"\nint " + name + "() { return " + sum + " + 1; }\n");
    }

    // The text with the key of a configuration's "sysroot" section left out: it digests
    // the times of the files the package is made of, new with each build.
    static std::string stable(std::string text) {
        const std::string section = "\"sysroot\": {\n    \"digest\": \"";
        const std::size_t at = text.find(section);
        if (at == std::string::npos) return text;
        const std::size_t end = text.find('"', at + section.size());
        return text.erase(at + section.size(), end - (at + section.size()));
    }

    // Every file of the sysroot, the sysroot's package files and the projects'
    // configuration caches, and which build products exist, with their bytes.
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> files;
        const fs::path dot = root / ".pelk";
        for (const char* kept : {"sysroot", "packages", "configuration"}) {
            if (!fs::exists(dot / kept)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(dot / kept)) {
                if (!entry.is_regular_file()) continue;
                std::string text = stable(read(entry.path()));
                // Which package's record lists the directories packages share ("usr",
                // "usr/lib") goes by which was installed first, as in a build.
                if (entry.path().parent_path().filename() == "packages") text = text.substr(0, text.find("\"directories\""));
                files[entry.path().lexically_relative(root).string()] = text;
            }
        }
        for (const auto& entry : fs::recursive_directory_iterator(dot / "build")) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".a" || extension == ".so" || entry.path().filename() == "app") {
                files[entry.path().lexically_relative(root).string()] = "exists";
            }
        }
        for (const char* kept : {"compile_commands.json", ".pelk/lock.json", ".pelk/configuration.json"}) {
            if (fs::exists(root / kept)) files[kept] = stable(read(root / kept));
        }
        return files;
    }

    // What the configure stage did before it scheduled its work: each project in build
    // order, a library others use built and installed, any other configured.
    static int configure_in_order(session& s) {
        return s.staged("configure", [&s]() -> ze::pm::status {
            s.graph.insert(s.directory);
            for (const session::node& n : s.graph.nodes) {
                if (n.is_dependency) {
                    if (s.build(n) != 0) return 1;
                } else {
                    s.configure(n);
                }
            }
            s.lock_save(false);
            return 0;
        });
    }

    void clean() {
        fs::remove_all(root / ".pelk");
        fs::remove(root / "compile_commands.json");
        forget();
    }
};

TEST_F(session_configure_stage, leaves_what_configuring_in_order_left_and_a_build_after_it_the_same) {
    build_options options;
    options.jobs = 4;
    std::map<std::string, std::string> in_order, in_order_built;
    {
        session s(root, options);
        ASSERT_EQ(configure_in_order(s), 0);
    }
    in_order = state();
    ASSERT_TRUE(in_order.contains(".pelk/sysroot/usr/lib/libgamma.so"));
    ASSERT_FALSE(in_order.contains(".pelk/build/app/app"));
    {
        session s(root, options);
        ASSERT_EQ(project_manager::build_project(s), 0);
    }
    in_order_built = state();

    clean();
    {
        session s(root, options);
        ASSERT_EQ(project_manager::configure(s), 0);
    }
    const std::map<std::string, std::string> scheduled = state();
    EXPECT_EQ(scheduled, in_order);
    // Messages of one project keep their order; the libraries are built, the others only configured.
    EXPECT_EQ(messages(journal_level::error), std::vector<std::string>{});
    std::vector<std::string> building = infos_starting("Building");
    std::sort(building.begin(), building.end());
    EXPECT_EQ(building, (std::vector<std::string>{
                            "Building alpha (static-library) with g++", "Building beta (static-library) with g++",
                            "Building gamma (shared-library) with g++", "Building side (shared-library) with g++"}));
    std::vector<std::string> configuring = infos_starting("Configuring");
    std::sort(configuring.begin(), configuring.end());
    EXPECT_EQ(configuring, (std::vector<std::string>{"Configuring alpha", "Configuring app", "Configuring beta",
                                                     "Configuring gamma", "Configuring loose", "Configuring side"}));
    {
        session s(root, options);
        ASSERT_EQ(project_manager::build_project(s), 0);
    }
    EXPECT_EQ(state(), in_order_built);
}

TEST_F(session_configure_stage, with_one_job_too) {
    build_options options;
    options.jobs = 1;
    {
        session s(root, options);
        ASSERT_EQ(configure_in_order(s), 0);
    }
    const std::map<std::string, std::string> in_order = state();
    clean();
    session s(root, options);
    ASSERT_EQ(project_manager::configure(s), 0);
    EXPECT_EQ(state(), in_order);
    // On one thread, in project order.
    EXPECT_EQ(infos_starting("Configuring"),
              (std::vector<std::string>{"Configuring alpha", "Configuring beta", "Configuring side",
                                        "Configuring gamma", "Configuring loose", "Configuring app"}));
}

TEST_F(session_configure_stage, a_failing_library_stops_it_and_the_sysroot_keeps_nothing_of_it_or_its_users) {
    write("beta/src/beta.cpp", "int beta() { return }\n");
    build_options options;
    options.jobs = 4;
    {
        session s(root, options);
        EXPECT_EQ(project_manager::configure(s), 1);
    }
    const std::vector<std::string> errors = messages(journal_level::error);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to build beta"), 1);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const std::string& m) { return m.starts_with("Failed"); }), 1);
    const std::map<std::string, std::string> left = state();
    for (const auto& [path, text] : left) {
        EXPECT_FALSE(path.starts_with(".pelk/sysroot/usr/include/beta")) << path;
        EXPECT_FALSE(path.starts_with(".pelk/sysroot/usr/include/gamma")) << path;
        EXPECT_NE(path, ".pelk/sysroot/usr/lib/pkgconfig/beta.pc");
        EXPECT_NE(path, ".pelk/sysroot/usr/lib/libgamma.so");
    }
    EXPECT_FALSE(left.contains(".pelk/lock.json"));
    EXPECT_FALSE(left.contains("compile_commands.json"));
}

}  // namespace
