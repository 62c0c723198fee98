// Packing a project in every format, installing it into a root of its own with the
// format's own tools, and removing it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/directory_tree.hpp"
#include "tests/support/native_packages.hpp"
#include "tests/support/program_root.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;
using strings = std::vector<std::string>;

bool have(const std::string& program) { return ze::test::have_program(program); }

// A project whose executable links zlib through pkg-config, with a data file, an
// install script and hooks that log the stages in order.
class pack_install : public ::testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(run({"pkg-config", "--exists", "zlib"}).status == 0, "zlib1g-dev");
        std::string tasks = R"("package_post_install": "echo installed > @PELK_INSTALL_DATADIR@/zdemo/installed.txt")";
        for (const char* stage : {"install", "pack", "build"}) {
            for (const char* when : {"pre_", "post_"}) {
                tasks += core_format(R"(, "{}{}": "echo {}{} >> ../hooks.log")", when, stage, when, stage);
            }
        }
        write_file(project / "package.json", R"({"schema": 6, "target": {"name": "zdemo", "version": "1.0.0",
            "description": "Prints the version of the zlib it runs with",
            "type": "executable", "sources": ["src/main.cpp"], "dependencies": ["zlib >= 1.2"],
            "data": [{"source": "greeting.txt", "destination": "share/zdemo"}]}, "tasks": {)" +
                                               tasks + "}}\n");
        write_file(project / "src/main.cpp",
                   "#include <zlib.h>\n#include <cstdio>\nint main() { std::printf(\"%s\\n\", zlibVersion()); }\n");
        write_file(project / "greeting.txt", "hello\n");
    }

    static std::string core_format(const char* pattern, const char* a, const char* b, const char* c, const char* d) {
        std::string out = pattern;
        for (const char* value : {a, b, c, d}) out.replace(out.find("{}"), 2, value);
        return out;
    }

    run_result pelk(const strings& arguments) { return run_pelk(arguments, project_run(project)); }

    // The file "Packed <path>" names, checked to sit in .pelk/packages under its format's name.
    fs::path packed(const std::string& manager, const std::string& file_name) {
        const run_result result = pelk({"pack", "--package-manager", manager});
        EXPECT_EQ(result.status, 0) << result.err;
        const fs::path file = project / ".pelk/packages" / file_name;
        EXPECT_NE(result.err.find("Packed " + file.string() + "\n"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::exists(file)) << file;
        return file;
    }

    // Installs with a relative root, checks the script ran inside it and the hooks' order.
    void install(const std::string& manager) {
        fs::remove(work.path() / "hooks.log");
        const run_result result = pelk({"install", "--root", "../root", "--package-manager", manager});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("Installing zdemo into " + (root / "usr/local").string() + " with " + manager),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(read_file(work.path() / "hooks.log"),
                  "pre_install\npre_pack\npre_build\npost_build\npost_pack\npost_install\n");
        EXPECT_EQ(read_file(root / "usr/local/share/zdemo/greeting.txt"), "hello\n");
        EXPECT_TRUE(fs::exists(root / "usr/local/bin/zdemo"));
        EXPECT_FALSE(fs::exists("/usr/local/bin/zdemo"));  // the host is untouched
        if (manager != "archive") {
            EXPECT_EQ(read_file(root / "usr/local/share/zdemo/installed.txt"), "installed\n");
        }
    }

    void uninstall(const std::string& manager) {
        const run_result result = pelk({"uninstall", "--root", "../root", "--package-manager", manager});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(fs::exists(root / "usr/local/bin/zdemo"));
        EXPECT_FALSE(fs::exists(root / "usr/local/share/zdemo/greeting.txt"));
    }

    // A root in which the tools' chroot finds a shell for the install scripts.
    void root_with_shell(const strings& programs) {
        ze::test::programs_copy(root, programs);
        fs::create_directories(root / "tmp");
    }

    temp_dir work;
    fs::path project = work.path() / "zdemo";
    fs::path root = work.path() / "root";
};

TEST_F(pack_install, deb_is_what_dpkg_and_lintian_accept_and_installs_into_the_root_alone) {
    PELK_REQUIRE_PEER(have("dpkg"), "dpkg");
    PELK_REQUIRE(::geteuid() == 0, "root");
    const fs::path file = packed("deb", "zdemo_1.0.0_amd64.deb");
    const run_result fields = run({"dpkg-deb", "-f", file.string(), "Package", "Depends"});
    const std::string zlib = run({"dpkg-query", "--show", "--showformat", "${Version}", "zlib1g"}).out;
    EXPECT_EQ(fields.out, "Package: zdemo\nDepends: zlib1g (>= " + zlib + ")\n") << fields.err;
    if (have("lintian")) {
        // A package's dependencies are the ones the project declares, and the build keeps
        // its symbols: no libc6 dependency is derived, and nothing is stripped.
        EXPECT_EQ(ze::test::lintian_unexpected(file, {"missing-dependency-on-libc", "unstripped-binary-or-object"}),
                  strings{});
    }

    root_with_shell({"/bin/sh"});
    install("deb");
    const fs::path admin = root / "var/lib/dpkg";
    EXPECT_EQ(run({"dpkg-query", "--admindir", admin.string(), "-W", "-f", "${Package} ${Version}", "zdemo"}).out,
              "zdemo 1.0.0");
    uninstall("deb");
    EXPECT_NE(run({"dpkg-query", "--admindir", admin.string(), "-W", "zdemo"}).status, 0);
}

TEST_F(pack_install, rpm_passes_its_checks_and_installs_into_the_root_alone) {
    PELK_REQUIRE_PEER(have("rpmbuild"), "rpm");
    PELK_REQUIRE(::geteuid() == 0, "root");
    {
        // Built with every program; packed with every program of PATH but rpmbuild, so
        // only the no-op build runs without them.
        ASSERT_EQ(pelk({"build"}).status, 0);
        const fs::path bin = work.path() / "bin";
        fs::create_directories(bin);
        std::string path = std::getenv("PATH");
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            std::error_code ignored;
            const fs::path directory = path.substr(start, end - start);
            if (fs::is_directory(directory, ignored)) {
                for (const auto& entry : fs::directory_iterator(directory, ignored)) {
                    if (entry.path().filename() != "rpmbuild") fs::create_symlink(entry.path(), bin / entry.path().filename(), ignored);
                }
            }
            start = end + 1;
        }
        run_options options = project_run(project);
        options.set["PATH"] = bin.string();
        const run_result refused = run_pelk({"pack", "--package-manager", "rpm"}, options);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("Can't pack zdemo with rpm: 'rpmbuild' is not installed\n"), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(project / ".pelk/packages/zdemo-1.0.0-1.x86_64.rpm"));
    }
    const fs::path file = packed("rpm", "zdemo-1.0.0-1.x86_64.rpm");
    const run_result checked = run({"rpm", "-K", "--nosignature", file.string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const run_result required = run({"rpm", "-qp", "--requires", file.string()});
    EXPECT_NE(required.out.find("zlib >= 1.2\n"), std::string::npos) << required.out;

    root_with_shell({"/bin/sh"});
    install("rpm");
    EXPECT_EQ(run({"rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "-q", "zdemo"}).out,
              "zdemo-1.0.0-1.x86_64\n");
    uninstall("rpm");
    EXPECT_NE(run({"rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "-q", "zdemo"}).status, 0);
}

// rpm dies on a signal that comes while it makes the database of a new root, and leaves
// one that no later rpm can open. An install interrupted right then, whichever way,
// leaves the root so that the next install works.
TEST_F(pack_install, an_rpm_install_interrupted_while_the_database_is_made_leaves_the_next_one_working) {
    PELK_REQUIRE_PEER(have("rpmbuild"), "rpm");
    PELK_REQUIRE(::geteuid() == 0, "root");
    packed("rpm", "zdemo-1.0.0-1.x86_64.rpm");
    // rpm as pelk runs it, telling the test which pelk that is.
    const fs::path bin = work.path() / "bin";
    const fs::path runner = work.path() / "pelk.pid";
    const std::string real = run({"sh", "-c", "command -v rpm"}).out;
    // Written whole under another name first: the test reads it as soon as it exists.
    write_file(bin / "rpm", "#!/bin/sh\necho $PPID > '" + runner.string() + ".new' && mv '" + runner.string() +
                                ".new' '" + runner.string() + "'\nexec " + real.substr(0, real.find('\n')) +
                                " \"$@\"\n");
    fs::permissions(bin / "rpm", fs::perms::owner_all);
    run_options options = project_run(project);
    options.set["PATH"] = bin.string() + ":" + std::getenv("PATH");
    const auto database_begun = [this] {
        std::error_code ignored;
        for (fs::recursive_directory_iterator it(root / "var/lib", ignored), end; it != end; it.increment(ignored)) {
            if (it->path().filename() == "rpmdb.sqlite") return true;
        }
        return false;
    };
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        fs::remove_all(root);
        fs::remove(runner);
        root_with_shell({"/bin/sh"});
        std::atomic<bool> done = false;
        run_result interrupted;
        std::thread install([&] {
            interrupted = run_pelk({"install", "--root", "../root", "--package-manager", "rpm"}, options);
            done = true;
        });
        bool signalled = false;
        while (!done && !signalled) {
            if (database_begun() && fs::exists(runner)) {
                ::kill(std::stoi(read_file(runner)), signal);
                signalled = true;
            }
            ::usleep(1000);
        }
        install.join();
        ASSERT_TRUE(signalled) << "the install was over before rpm made its database\n" << interrupted.err;
        EXPECT_EQ(interrupted.status, 128 + signal) << interrupted.err;

        const run_result next = run_pelk({"install", "--root", "../root", "--package-manager", "rpm"}, options);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(run({"rpm", "--root", root.string(), "--dbpath", "/var/lib/rpm", "-q", "zdemo"}).out,
                  "zdemo-1.0.0-1.x86_64\n");
    }
}

TEST_F(pack_install, pacman_reads_the_package_and_installs_it_into_the_root_alone) {
    PELK_REQUIRE_PEER(have("pacman") && have("bsdtar"), "pacman-package-manager and libarchive-tools");
    PELK_REQUIRE(::geteuid() == 0, "root");
    const fs::path file = packed("pacman", "zdemo-1.0.0-1-x86_64.pkg.tar.zst");
    const run_result info = run({"pacman", "-Qip", file.string()});
    EXPECT_NE(info.out.find("zlib>=1.2"), std::string::npos) << info.out << info.err;

    root_with_shell({"/bin/sh", "/bin/mktemp", "/bin/cat", "/bin/rm"});
    install("pacman");
    const std::string db = (root / "var/lib/pacman").string();
    EXPECT_EQ(run({"pacman", "-Q", "--root", root.string(), "--dbpath", db, "zdemo"}).out, "zdemo 1.0.0-1\n");
    uninstall("pacman");
    EXPECT_NE(run({"pacman", "-Q", "--root", root.string(), "--dbpath", db, "zdemo"}).status, 0);
}

TEST_F(pack_install, archive_keeps_its_record_in_the_root_and_leaves_nothing_after_uninstall) {
    const run_result warned = pelk({"pack"});
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("zdemo declares package_ hooks, which a plain archive does not run"), std::string::npos)
        << warned.err;
    EXPECT_TRUE(fs::exists(project / ".pelk/packages/zdemo-1.0.0.pelk.tar")) << warned.err;

    install("archive");
    EXPECT_TRUE(fs::exists(root / "usr/local/lib/pelk/packages/zdemo.json"));
    uninstall("archive");
    EXPECT_TRUE(fs::is_empty(root));
    fs::remove(root);

    const run_result unknown = pelk({"install", "--root", "../root", "--package-manager", "apk"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("apk"), std::string::npos) << unknown.err;
    EXPECT_FALSE(fs::exists(root));
}

// SIGINT or SIGTERM sent once a pack's temporary file exists ends pelk with 128 + the
// signal and leaves neither that file nor the format's work directory; a package under
// its final name is always whole. A later pack removes temporary files of its naming
// whose process is gone, and no others. A large data file keeps the pack busy for a
// while; the format's tools stop with pelk.
TEST(pack_interrupted, leaves_nothing_of_its_own_behind) {
    temp_dir work;
    const fs::path project = work.path() / "slow";
    write_file(project / "package.json", R"({"schema": 6, "target": {"name": "slow", "version": "1.0.0",
        "type": "executable", "sources": ["main.cpp"], "data": [{"source": "big.bin", "destination": "share/slow"}]}})"
                                         "\n");
    write_file(project / "main.cpp", "int main() { return 0; }\n");
    // Bytes that don't compress, so the native formats' compressors take their time too.
    std::string big(64u << 20, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(big.data() + i, &state, 8);
    }
    write_file(project / "big.bin", big);
    ASSERT_EQ(run_pelk({"build"}, project_run(project)).status, 0);
    const fs::path packages = project / ".pelk/packages";
    const auto ours = [&packages] {
        strings names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(packages, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp.") != std::string::npos || name.starts_with(".work-")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    struct format {
        const char* name;
        const char* tool;  // needed besides pelk; empty for none
        const char* file;
        strings whole;  // a command that fails on a package that is not whole
        int signal;
    };
    const format formats[] = {
        {"archive", "", "slow-1.0.0.pelk.tar", {"tar", "-tf"}, SIGINT},
        {"deb", "dpkg-deb", "slow_1.0.0_amd64.deb", {"dpkg-deb", "--contents"}, SIGTERM},
        {"rpm", "rpmbuild", "slow-1.0.0-1.x86_64.rpm", {"rpm", "-K", "--nosignature"}, SIGTERM},
        {"pacman", "bsdtar", "slow-1.0.0-1-x86_64.pkg.tar.zst", {"bsdtar", "-tf"}, SIGINT},
    };
    for (const format& f : formats) {
        SCOPED_TRACE(f.name);
        if (*f.tool != '\0' && !have(f.tool)) continue;
        std::atomic<bool> done = false;
        run_result packed;
        std::thread pack([&] {
            packed = run_pelk({"pack", "--package-manager", f.name}, project_run(project));
            done = true;
        });
        // The temporary file is named after the process that writes it.
        pid_t writer = 0;
        while (!done && writer == 0) {
            for (const std::string& name : ours()) {
                const auto mark = name.rfind(".tmp.");
                if (mark != std::string::npos && name.find(f.file) != std::string::npos) writer = std::stoi(name.substr(mark + 5));
            }
            if (writer == 0) ::usleep(500);
        }
        if (writer != 0) ::kill(writer, f.signal);
        pack.join();
        ASSERT_NE(writer, 0) << "no temporary file appeared\n" << packed.err;
        // One line says why the pack stopped, and it says it once. A signal that comes once
        // the package is written (an archive is written quickly) ends pelk as it ends any
        // program whose work is done, or finds it already gone: the package is whole,
        // below, and nothing is said.
        const std::string said = std::string("Interrupted by SIG") + ::sigabbrev_np(f.signal) + "\n";
        if (packed.err.find("Packed ") == std::string::npos) {
            EXPECT_EQ(packed.status, 128 + f.signal) << packed.err;
            EXPECT_NE(packed.err.find(said), std::string::npos) << packed.err;
        } else {
            EXPECT_TRUE(packed.status == 0 || packed.status == 128 + f.signal) << packed.status << "\n" << packed.err;
        }
        EXPECT_EQ(packed.err.find("Interrupted by SIG", packed.err.find(said) + 1), std::string::npos) << packed.err;
        EXPECT_EQ(ours(), strings{});
        if (fs::exists(packages / f.file)) {
            strings check = f.whole;
            check.push_back((packages / f.file).string());
            EXPECT_EQ(run(check).status, 0) << "a package under its final name is whole";
        }

        // A process that is gone (reaped) and one that runs: the test itself.
        const run_result gone = run({"sh", "-c", "echo $$"});
        const std::string stale = "." + std::string(f.file) + ".tmp." + std::to_string(std::stoi(gone.out));
        const std::string live = "." + std::string(f.file) + ".tmp." + std::to_string(::getpid());
        write_file(packages / stale, "stale");
        write_file(packages / live, "live");
        fs::resize_file(project / "big.bin", 1000);
        const run_result again = run_pelk({"pack", "--package-manager", f.name}, project_run(project));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(fs::exists(packages / f.file));
        EXPECT_EQ(ours(), strings{live});
        fs::remove(packages / live);
        write_file(project / "big.bin", big);
    }
}

// Removing a package the root doesn't hold is refused the same way by every format, and
// leaves the root as it was.
TEST(uninstall, a_package_that_is_not_installed_is_refused_by_every_format) {
    struct format {
        const char* name;
        const char* tool;  // what the format needs; empty for none
    };
    for (const format f : {format{"archive", ""}, format{"deb", "dpkg"}, format{"rpm", "rpm"}, format{"pacman", "pacman"}}) {
        SCOPED_TRACE(f.name);
        if (*f.tool != '\0' && (!have(f.tool) || ::geteuid() != 0)) continue;
        temp_dir work;
        const fs::path root = work.path() / "root";
        write_file(root / "usr/local/share/kept.txt", "kept\n");
        const auto before = ze::test::tree_of(root);
        const run_result result =
            run_pelk({"uninstall", "--root", root.string(), "--package-manager", f.name, "absent"}, project_run(work.path()));
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("absent is not installed under " + root.string()), std::string::npos) << result.err;
        EXPECT_EQ(ze::test::tree_of(root), before);
    }
}

}  // namespace
