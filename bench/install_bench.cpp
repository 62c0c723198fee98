// `pelk install --package-manager deb --root R` of a built project with many data files
// (no-op build, staging, packing, dpkg) against `dpkg-deb --build` plus `dpkg --root -i`
// of the same staged tree; and `pelk uninstall` against `dpkg --root --purge`. Side by
// side in one run, every round alternating the two.
//
//   install_bench [--files N] [--megabytes M] [--rounds R] [--dir D] [--pelk PATH]
//
// Needs root (dpkg writes its database in the roots) and dpkg.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct settings {
    int files = 5000;
    int megabytes = 200;
    int rounds = 3;
    fs::path directory = fs::temp_directory_path() / "pelk-install-bench";
    fs::path pelk = fs::path(PELK_BINARY_DIR) / "pelk";
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the command line in the directory; its wall time in seconds. A failure ends the bench.
double timed(const std::string& command, const fs::path& directory) {
    const std::string line = "cd " + quoted(directory.string()) + " && " + command + " >/dev/null 2>&1";
    const auto start = clock_type::now();
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The project: a small executable and `files` data files of random bytes in 50 directories.
void generate(const fs::path& project, const settings& s) {
    write(project / "package.json",
          R"({"schema": 6, "target": {"name": "benchdata", "version": "1.0.0", "type": "executable",
  "sources": ["src/main.cpp"], "data": [{"source": "data", "destination": "share/benchdata"}]}})"
          "\n");
    write(project / "src/main.cpp", "int main() { return 0; }\n");
    std::mt19937_64 random(42);
    const std::size_t size = static_cast<std::size_t>(s.megabytes) * 1024 * 1024 / static_cast<std::size_t>(s.files);
    std::string bytes(size, '\0');
    for (int i = 0; i < s.files; ++i) {
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            const std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
        write(project / "data" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)), bytes);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--files") s.files = std::atoi(argv[i + 1]);
        else if (option == "--megabytes") s.megabytes = std::atoi(argv[i + 1]);
        else if (option == "--rounds") s.rounds = std::atoi(argv[i + 1]);
        else if (option == "--dir") s.directory = argv[i + 1];
        else if (option == "--pelk") s.pelk = argv[i + 1];
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "install_bench needs root: dpkg writes its database in the roots\n");
        return 1;
    }
    fs::remove_all(s.directory);
    const fs::path project = s.directory / "project";
    generate(project, s);
    ::setenv("PELK_INDEX", "off", 1);
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    const std::string pelk = quoted(s.pelk.string());
    timed(pelk + " build", project);  // what is timed starts from a no-op build

    // The reference packs the tree pelk stages, with the control file dpkg-deb needs.
    timed(pelk + " pack --package-manager deb", project);
    const fs::path tree = s.directory / "reference-tree";
    timed("cp -al .pelk/staging/benchdata " + quoted(tree.string()), project);
    write(tree / "DEBIAN/control",
          "Package: benchdata\nVersion: 1.0.0\nArchitecture: amd64\nMaintainer: bench <bench@example.org>\n"
          "Description: benchdata\n");

    const fs::path pelk_root = s.directory / "root-pelk";
    const fs::path dpkg_root = s.directory / "root-dpkg";
    for (const std::string part : {"info", "updates"}) fs::create_directories(dpkg_root / "var/lib/dpkg" / part);
    write(dpkg_root / "var/lib/dpkg/status", "");
    const std::string reference_deb = quoted((s.directory / "reference.deb").string());
    const std::string dpkg_options = " --force-depends --force-bad-path";
    std::vector<double> pelk_install, dpkg_install, pelk_uninstall, dpkg_purge;
    for (int round = 0; round < s.rounds; ++round) {
        pelk_install.push_back(
            timed(pelk + " install --package-manager deb --root " + quoted(pelk_root.string()), project));
        dpkg_install.push_back(timed("dpkg-deb -Znone --root-owner-group --build " + quoted(tree.string()) + " " +
                                         reference_deb + " && dpkg --root " + quoted(dpkg_root.string()) +
                                         dpkg_options + " -i " + reference_deb,
                                     s.directory));
        pelk_uninstall.push_back(
            timed(pelk + " uninstall --package-manager deb --root " + quoted(pelk_root.string()), project));
        dpkg_purge.push_back(
            timed("dpkg --root " + quoted(dpkg_root.string()) + " --force-bad-path --purge benchdata", s.directory));
    }

    std::printf("%d files, %d MB, median of %d rounds\n", s.files, s.megabytes, s.rounds);
    std::printf("| operation | pelk | bare tools | ratio |\n|---|---|---|---|\n");
    std::printf("| install | %.2f s | %.2f s (dpkg-deb --build + dpkg -i) | %.2f |\n", median(pelk_install),
                median(dpkg_install), median(pelk_install) / median(dpkg_install));
    std::printf("| uninstall | %.2f s | %.2f s (dpkg --purge) | %.2f |\n", median(pelk_uninstall), median(dpkg_purge),
                median(pelk_uninstall) / median(dpkg_purge));
    fs::remove_all(s.directory);
    return 0;
}
