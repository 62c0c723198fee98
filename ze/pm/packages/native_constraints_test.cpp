// Every constraint a dependency may carry, as each native format writes it, judged by
// the format's own tool: packages install next to what they depend on with plain dpkg,
// rpm and pacman, and a version that "!=" leaves out keeps its dependent out.
#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/packages/deb_package_manager.hpp"
#include "ze/pm/packages/pacman_package_manager.hpp"
#include "ze/pm/packages/rpm_package_manager.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using test::scratch_directory;
using test::write_file;

struct format {
    const char* name;
    const char* tool;
    std::function<std::unique_ptr<package_manager>()> make;
    // Prepares an empty root for the tool and gives the command that installs a file there.
    std::function<strings(const fs::path& root, const fs::path& work)> installer;
};

// dpkg expects its database to be in place: the two directories and a status file, empty because
// nothing is installed yet.
strings dpkg_installer(const fs::path& root, const fs::path&) {
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    write_file(root / "var/lib/dpkg/status", "");
    return {"dpkg", "--root", root.string(), "--install"};
}

strings rpm_installer(const fs::path& root, const fs::path&) {
    fs::create_directories(root);
    // rpm takes --dbpath as a path inside --root, so this isn't the host's database. EXPECT is
    // used because ASSERT can't stand in a function that returns a value.
    EXPECT_EQ(process_runner::run({"rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "--initdb"}).status, 0);
    return {"rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "--install"};
}

strings pacman_installer(const fs::path& root, const fs::path& work) {
    fs::create_directories(root / "var/lib/pacman");
    // A configuration of its own keeps the host's out of the test, and SigLevel = Never lets
    // unsigned packages in. Unlike rpm, pacman doesn't put --root in front of --dbpath, so the
    // path below carries the root itself.
    write_file(work / "pacman.conf", "[options]\nArchitecture = auto\nSigLevel = Never\n");
    return {"pacman", "--root",  root.string(), "--dbpath", (root / "var/lib/pacman").string(), "--config",
            (work / "pacman.conf").string(), "--cachedir", (work / "cache").string(), "--noconfirm", "--upgrade"};
}

TEST(native_constraints, every_operator_installs_next_to_what_it_names_with_the_plain_tools) {
    PELK_REQUIRE(::geteuid() == 0, "root");
    const format formats[] = {
        {"deb", "dpkg", [] { return std::make_unique<deb_package_manager>(); }, dpkg_installer},
        {"rpm", "rpmbuild", [] { return std::make_unique<rpm_package_manager>(); }, rpm_installer},
        {"pacman", "pacman", [] { return std::make_unique<pacman_package_manager>(); }, pacman_installer},
    };
    // The version holds a "-", which rpm and pacman keep for the release.
    struct dependent {
        const char* name;
        const char* constraint;
        bool installs;  // beside aa at 1.5-2
    };
    // The expected order is 1.4, 1.5, 1.5-2, 1.6, so "> 1.5" holds for aa and "> 1.5-2" doesn't.
    // The two refusals matter as much as the rest: a constraint lost in packing would let its
    // package install.
    const dependent dependents[] = {
        {"same", "aa = 1.5-2", true},     {"equal", "aa == 1.5-2", true},  {"upto", "aa <= 1.5-2", true},
        {"from", "aa >= 1.5-2", true},    {"below", "aa < 1.6", true},     {"above", "aa > 1.5", true},
        {"other", "aa != 1.4", true},     {"not-this", "aa != 1.5-2", false}, {"later", "aa > 1.5-2", false},
    };
    bool tried = false;
    for (const format& f : formats) {
        SCOPED_TRACE(f.name);
        // rpm needs two programs, rpmbuild to build and rpm to install. The name is compared as a
        // std::string because == on two char pointers would compare addresses.
        if (!test::have_program(f.tool) || !test::have_program(f.name == std::string("deb") ? "dpkg" : f.name)) continue;
        tried = true;
        const std::unique_ptr<package_manager> manager = f.make();
        scratch_directory dir;
        const auto packed = [&](const std::string& name, const std::string& version, const strings& dependencies) {
            package_metadata metadata;
            metadata.name = name;
            metadata.version = version;
            metadata.architecture = "x86_64";
            metadata.description = "Constraint test";
            metadata.dependencies = dependencies;
            metadata.built_dependencies = {"aa"};
            metadata.root = dir / "nowhere";
            const fs::path tree = dir / "tree" / name;
            // The path holds the package's own name, so no two packages own the same file and a
            // refusal isn't caused by a file conflict.
            write_file(tree / "usr/local/share" / name / "file.txt", name + "\n");
            return manager->pack(metadata, tree, dir / "out");
        };
        const strings install = f.installer(dir / "root", dir.path());
        // Works on a copy of the command, so each call appends its file to the same clean start.
        const auto installed = [&install](const fs::path& file) {
            strings argv = install;
            argv.push_back(file.string());
            return process_runner::run(argv);
        };
        const process_result base = installed(packed("aa", "1.5-2", {}));
        // Without aa in the root the dependents would be refused for the wrong reason, so the test
        // stops here.
        ASSERT_EQ(base.status, 0) << base.out << base.err;
        for (const dependent& d : dependents) {
            SCOPED_TRACE(d.constraint);
            const process_result result = installed(packed(d.name, "1.0", {d.constraint}));
            // Only success or failure is compared, so the tools may differ in the exit code they
            // give for an unmet dependency.
            EXPECT_EQ(result.status == 0, d.installs) << result.out << result.err;
        }
    }
    // One format that ran is enough for a verdict; the skip is for a machine where each of them
    // was passed over.
    if (!tried) GTEST_SKIP() << "none of dpkg, rpm and pacman is installed";
}

}  // namespace
}  // namespace ze::pm
