#pragma once
// Test support for configuring and building real projects: the temporary workspace of
// test_workspace.hpp with the g++ and clang++ toolchains in a toolchain directory of its
// own, and a pkg-config that notes each run before handing over to the real one.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ze/pm/session/test_workspace.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/toolchain.hpp"

namespace ze::pm::testing {

class build_workspace : public temporary_workspace {
protected:
    build_workspace() : temporary_workspace("pelk-build") {}

    void SetUp() override {
        temporary_workspace::SetUp();
        toolchain_write("g++", "/usr/bin/g++");
        toolchain_write("clang++", "/usr/bin/clang++");
        write("bin/pkg-config", "#!/bin/sh\necho \"$*\" >> '" + (root / "pkg-config.log").string() +
                                    "'\nexec /usr/bin/pkg-config \"$@\"\n");
        std::filesystem::permissions(root / "bin/pkg-config", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root / "home");
        std::filesystem::create_directories(root / "pc");

        const char* path = std::getenv("PATH");
        set("PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        set("pelk_BUILD_EXTRA_MODULES_PATH", (root / "toolchains").string());
        set("HOME", (root / "home").string());
        // One cache of precompiled manifest headers for all the tests, made by the first.
        set("XDG_CACHE_HOME", PELK_BINARY_DIR "/test-cache");
        set("PKG_CONFIG_PATH", (root / "pc").string());
        set("PKG_CONFIG_LIBDIR", std::nullopt);
        set("PKG_CONFIG_SYSROOT_DIR", std::nullopt);
        set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
        set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
        set("PELK_CONFINEMENT", "off");
        set("PELK_TOKEN", std::nullopt);
    }

    // A usable toolchain.json in the test's toolchain directory.
    void toolchain_write(const std::string& name, const std::string& compiler,
                         const std::string& archiver = "/usr/bin/ar") {
        const toolchain_descriptor toolchain = ze::pm::toolchain()
                                                   .name_set(name)
                                                   .language_set("c++")
                                                   .compiler_executable_set(compiler)
                                                   .linker_executable_set(compiler)
                                                   .archiver_executable_set(archiver)
                                                   .archiver_options_set({"rcs"})
                                                   .linker_options_set({"-shared"})
                                                   .object_build_options_set({"-fPIC"})
                                                   .option_mappings_set(compiler_options::gnu)
                                                   .create();
        write("toolchains/" + name + "/toolchain.json", to_json(toolchain).dump(2) + "\n");
    }

    // The pkg-config runs since the last call, one line of arguments each.
    std::vector<std::string> pkg_config_runs() {
        std::vector<std::string> runs;
        std::ifstream in(root / "pkg-config.log");
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        std::filesystem::remove(root / "pkg-config.log");
        return runs;
    }
};

}  // namespace ze::pm::testing
