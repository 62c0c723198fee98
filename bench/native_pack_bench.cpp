// The native package formats side by side with their bare tools, on one staged tree of
// 5,000 files and 200 MB: the .deb that pelk writes itself against dpkg-deb -Znone; the
// rpm and pacman packs against rpmbuild and the two bsdtar runs given the same spec and
// metadata files; and a .deb install against dpkg --root on the same package. The tree
// is written once and read once before timing, so every run reads it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/compiler/inlining_warnings.hpp"
#include "ze/pm/packages/deb_package_manager.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/pacman_package_manager.hpp"
#include "ze/pm/packages/rpm_package_manager.hpp"
#include "ze/pm/packages/tar_archive.hpp"
#include "ze/pm/process_runner.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

namespace fs = std::filesystem;
using ze::pm::process_runner;

// The size is 200 × 1,048,576 = 209,715,200 bytes. It is the target the file sizes are drawn
// around and the figure behind every throughput; the random sizes make the real total differ
// slightly.
constexpr int file_count = 5000;
constexpr std::size_t tree_size = 200u << 20;

// Computed on every call: the clean-up at exit must not read a static already destroyed.
fs::path work_directory() { return fs::temp_directory_path() / ("pelk-native-bench-" + std::to_string(::getpid())); }

// 50 directories of 100 files below usr/local/share, sizes around 40 KiB, random bytes.
const fs::path& tree() {
    // Built by the first caller and then shared, so each benchmark fetches it before its loop and
    // all pack the same files.
    static const fs::path root = [] {
        const fs::path stage = work_directory() / "stage";
        // The fixed seed gives the same sizes and bytes in each run of the program, so figures
        // from separate runs can be compared.
        std::mt19937_64 rng(7);
        // Twice the average file size: 209,715,200 / 5000 = 41,943, so 83,886 bytes. File contents
        // are slices of this one buffer, which saves drawing random bytes for the whole tree.
        std::string chunk(tree_size / file_count * 2, '\0');
        for (auto& c : chunk) c = static_cast<char>(rng());
        for (int i = 0; i < file_count; ++i) {
            // File 0 goes to d0 and file 4999 to d49.
            const fs::path directory = stage / "usr/local/share/bench" / ("d" + std::to_string(i / 100));
            fs::create_directories(directory);
            // Half the average plus a draw below the average: 20,971 to 62,913 bytes, about 41,942
            // in the mean.
            const std::size_t size = tree_size / file_count / 2 + rng() % (tree_size / file_count);
            std::ofstream out(directory / ("file" + std::to_string(i) + ".dat"), std::ios::binary);
            // The largest file still leaves 83,886 - 62,913 = 20,973 possible offsets, so the
            // modulus is never zero and offset plus size stays inside the chunk. Raising the
            // largest size needs a larger chunk.
            out.write(chunk.data() + rng() % (chunk.size() - size), static_cast<std::streamsize>(size));
        }
        (void)ze::pm::tar_archive::collect(stage);  // into the page cache
        return stage;
    }();
    return root;
}

// Every pack on both sides takes its name, version and architecture from here, so the packages
// compared describe the same thing.
ze::pm::package_metadata metadata() {
    ze::pm::package_metadata m;
    m.name = "bench";
    m.version = "1.0.0";
    m.architecture = "x86_64";
    m.description = "Benchmark tree";
    return m;
}

// Its one static instance is destroyed after main returns, when the benchmarks are done with the
// files. The error code overload keeps a failed removal from throwing out of the destructor.
struct remove_work_directory {
    ~remove_work_directory() {
        std::error_code ignored;
        fs::remove_all(work_directory(), ignored);
    }
} cleanup;

// Runs one outside tool and waits for it. A non-zero status marks the benchmark as failed, with
// the command line and its error output as the message, so a failed command doesn't pass for a
// fast one.
void run(benchmark::State& state, const std::vector<std::string>& argv, const ze::pm::process_options& options = {}) {
    const auto result = process_runner::run(argv, options);
    if (result.status != 0) state.SkipWithError((process_runner::join(argv) + ": " + result.err).c_str());
}

// Uses the nominal size rather than the bytes on disk: 5 iterations count as 1,048,576,000 bytes.
// As both sides of a pair use it, their rates compare directly.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_size));
}

// The call to tree() stands before the loop so that creating 5,000 files isn't timed.
void BM_DebPackPelk(benchmark::State& state) {
    const fs::path& stage = tree();
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    for (auto _ : state) ze::pm::deb_package_manager().pack(metadata(), stage, work_directory() / "deb");
    set_bytes(state);
}

// dpkg-deb builds from a directory with DEBIAN/control: the same files, hard-linked.
void BM_DebPackDpkgDeb(benchmark::State& state) {
    const fs::path& stage = tree();
    const fs::path linked = work_directory() / "dpkg-deb-tree";
    // A repeated call reuses the linked tree. Hard links need one file system, which holds as both
    // trees lie below the work directory, and they share the stage's cached pages.
    if (!fs::exists(linked)) {
        fs::copy(stage, linked, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        fs::create_directories(linked / "DEBIAN");
        // The control text comes from pelk's own writer, so both packages carry the same fields.
        // The temporary stream closes at the end of the statement, before dpkg-deb reads the file.
        std::ofstream(linked / "DEBIAN/control")
            << ze::pm::deb_package_manager::control_file(metadata(), stage);
    }
    // --root-owner-group records root as the owner without the bench having to run as root.
    for (auto _ : state)
        run(state, {"dpkg-deb", "-Znone", "--root-owner-group", "--build", linked.string(),
                    (work_directory() / "dpkg-deb.deb").string()});
    set_bytes(state);
}

void BM_RpmPackPelk(benchmark::State& state) {
    const fs::path& stage = tree();
    for (auto _ : state) ze::pm::rpm_package_manager().pack(metadata(), stage, work_directory() / "rpm");
    set_bytes(state);
}

void BM_RpmPackRpmbuild(benchmark::State& state) {
    const fs::path& stage = tree();
    const fs::path top = work_directory() / "rpmbuild";
    fs::create_directories(top);
    // The spec is generated once, outside the timing, so the loop measures rpmbuild alone.
    std::ofstream(top / "bench.spec") << ze::pm::rpm_package_manager::specification(metadata(), stage, top);
    // _topdir and _rpmdir keep the output below the work directory, and the fixed file name makes
    // each iteration replace the last package. The macros set to %{nil} switch off the debug
    // package and the post-install processing.
    for (auto _ : state)
        run(state, {"rpmbuild", "-bb", "--quiet", "--target", "x86_64", "--define", "_topdir " + top.string(),
                    "--define", "_rpmdir " + top.string(), "--define", "_rpmfilename bench.rpm", "--define",
                    "_build_id_links none", "--define", "debug_package %{nil}", "--define", "__os_install_post %{nil}",
                    "--define", "_source_date_epoch_from_changelog 0", (top / "bench.spec").string()});
    set_bytes(state);
}

void BM_PacmanPackPelk(benchmark::State& state) {
    const fs::path& stage = tree();
    for (auto _ : state) ze::pm::pacman_package_manager().pack(metadata(), stage, work_directory() / "pacman");
    set_bytes(state);
}

// One iteration is two bsdtar runs, as the package must contain the .MTREE that describes its
// files. The second run therefore depends on the first.
void BM_PacmanPackBsdtar(benchmark::State& state) {
    const fs::path& stage = tree();
    const fs::path w = work_directory() / "bsdtar";
    fs::create_directories(w);
    std::ofstream(w / ".PKGINFO") << ze::pm::pacman_package_manager::package_information(metadata(), stage);
    // Given to both runs, so that the listing and the archive name the same owner whoever runs the
    // bench.
    const std::vector<std::string> owner{"--uid", "0", "--gid", "0", "--uname", "root", "--gname", "root"};
    ze::pm::process_options c;
    c.environment.emplace_back("LC_ALL", "C");
    for (auto _ : state) {
        // "!all" clears the default keywords before the wanted ones are added. The md5 and sha256
        // sums make this run read every file, before the second run reads them again.
        std::vector<std::string> describe{"bsdtar", "-czf", (w / ".MTREE").string(), "--format=mtree",
                                          "--options=!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link"};
        describe.insert(describe.end(), owner.begin(), owner.end());
        // Each -C applies to the names after it: .PKGINFO is taken from the bsdtar directory, usr
        // from the stage.
        describe.insert(describe.end(), {"-C", w.string(), ".PKGINFO", "-C", stage.string(), "usr"});
        run(state, describe, c);
        std::vector<std::string> pack{"bsdtar", "--zstd", "-cf", (w / "bench.pkg.tar.zst").string()};
        pack.insert(pack.end(), owner.begin(), owner.end());
        pack.insert(pack.end(), {"-C", w.string(), ".MTREE", ".PKGINFO", "-C", stage.string(), "usr"});
        run(state, pack, c);
    }
    set_bytes(state);
}

// Packed once, on the first call, so both install benchmarks unpack the very same file.
const fs::path& deb_package() {
    static const fs::path package = [] {
        ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        return ze::pm::deb_package_manager().pack(metadata(), tree(), work_directory() / "install-deb");
    }();
    return package;
}

// The root isn't emptied between iterations: the first installs into a new directory, the later
// ones over the files already there.
void BM_DebInstallPelk(benchmark::State& state) {
    const fs::path root = work_directory() / "root-pelk";
    for (auto _ : state) ze::pm::deb_package_manager().install(deb_package(), {root, "/usr/local"});
    set_bytes(state);
}

void BM_DebInstallDpkg(benchmark::State& state) {
    const fs::path root = work_directory() / "root-dpkg";
    // dpkg expects its database below the given root. Opening the status file for appending
    // creates it empty when missing and leaves an existing one as it is.
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    std::ofstream(root / "var/lib/dpkg/status", std::ios::app);
    // The new root's database knows no packages, so --force-depends turns unmet dependencies into
    // warnings, and --force-bad-path does so for programs missing from PATH.
    for (auto _ : state)
        run(state, {"dpkg", "--root", root.string(), "--force-depends", "--force-bad-path", "--install",
                    deb_package().string()});
    set_bytes(state);
}

// Wall time is reported because the tools work in child processes, whose CPU time the benchmark's
// own thread doesn't show. The fixed iteration counts keep the library from repeating these long
// runs to reach its minimum time.
BENCHMARK(BM_DebPackPelk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DebPackDpkgDeb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RpmPackPelk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RpmPackRpmbuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PacmanPackPelk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PacmanPackBsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DebInstallPelk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DebInstallDpkg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
