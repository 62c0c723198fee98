// One resolution round's choices: `fetcher::choose` for 200 packages whose records nginx
// serves as static files, beside one curl process that fetches the same 200 addresses
// with "Connection: close" (a connection each, as pelk opens them), alternating, medians
// of 5. nginx's access log counts the requests: exactly one per package and round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/fetcher.hpp"

namespace {

using ze::bench::median;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int packages = 200;
constexpr int runs = 5;


std::string name_of(int package) { return "pkg" + std::to_string(package); }

// A record with ten versions, each with a repository and a full commit.
std::string record(int package) {
    std::string versions;
    for (int version = 0; version < 10; ++version) {
        char digit = static_cast<char>('0' + version);
        versions += std::string(versions.empty() ? "" : ", ") + R"({"version": "1.)" + std::to_string(version) +
                    R"(.0", "repository": "https://git.example/)" + name_of(package) +
                    R"(.git", "commit": ")" + std::string(40, digit) + R"(", "published": "2026-01-01T00:00:00Z"})";
    }
    return R"({"name": ")" + name_of(package) + R"(", "description": "package )" + std::to_string(package) +
           R"(", "versions": [)" + versions + R"(], "yanked": []})";
}

std::size_t lines(const fs::path& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// The lines of the log once it holds at least `least` and has stopped growing: nginx logs a
// request after its answer has gone, so the last lines may come after the client is done.
std::size_t settled_lines(const fs::path& file, std::size_t least) {
    const auto deadline = clock_type::now() + std::chrono::seconds(5);
    std::size_t count = lines(file);
    while (clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = lines(file);
        if (now == count && now >= least) break;
        count = now;
    }
    return count;
}

void bench() {
    ze::test::scratch_directory scratch{"pelk-resolve-bench"};
    const fs::path dir = scratch.path();
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "workspace");
    for (int package = 0; package < packages; ++package) {
        ze::test::write_file(dir / "www" / name_of(package), record(package));
    }
    const fs::path log = dir / "access.log";
    ze::test::nginx_peer nginx(dir, "", "    access_log " + log.string() + ";\n");
    const std::string index = "http://127.0.0.1:" + std::to_string(nginx.port());
    {
        std::ofstream config(dir / "curl.config");
        for (int package = 0; package < packages; ++package) {
            config << "url = \"" << index << "/" << name_of(package) << "\"\noutput = \"/dev/null\"\n";
        }
    }
    // The information line of each choice would measure the terminal.
    ze::core::log::journal::dispatcher().clear();

    std::vector<double> pelk, curl;
    std::vector<std::size_t> requests;  // of each round
    for (int run = 0; run < runs; ++run) {
        const std::size_t before = settled_lines(log, 0);
        auto started = clock_type::now();
        {
            ze::pm::fetcher round(ze::pm::workspace::at(dir / "workspace"));
            round.index = index;
            round.consult_index = true;
            for (int package = 0; package < packages; ++package) {
                const auto chosen = round.choose(ze::pm::dependency_descriptor(name_of(package) + " >= 1.2"), "bench");
                if (!chosen || chosen->version != "1.9.0") throw std::runtime_error("wrong choice for " + name_of(package));
            }
        }
        pelk.push_back(std::chrono::duration<double>(clock_type::now() - started).count());
        requests.push_back(settled_lines(log, before + packages) - before);

        started = clock_type::now();
        const auto fetched = ze::test::run_shell("curl -s -H 'Connection: close' --config '" +
                                                 (dir / "curl.config").string() + "'");
        curl.push_back(std::chrono::duration<double>(clock_type::now() - started).count());
        if (fetched.status != 0) throw std::runtime_error("curl failed: " + fetched.output);
    }
    std::string counts;
    for (const std::size_t count : requests) counts += (counts.empty() ? "" : ", ") + std::to_string(count);
    std::printf("choose for %d packages: pelk median %.1f ms, curl median %.1f ms, ratio %.2fx; requests per round: %s\n",
                packages, median(pelk) * 1000, median(curl) * 1000, median(pelk) / median(curl), counts.c_str());
}

}  // namespace

int main() {
    try {
        bench();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
