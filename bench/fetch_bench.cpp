// A git dependency fetched by pelk's fetcher (smart HTTP, a bundle, git fetch and a
// checkout) beside `git clone --quiet` of the same URL, alternating, medians of 5: the
// generated repository of the git bundle bench with a package.json at its tip, served by
// git http-backend behind nginx. Then the update after 10 new commits beside `git fetch`
// in the clone (medians of 5 rounds), and a pinned re-fetch, which sends nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/fetcher.hpp"

namespace {

using ze::bench::median;
using ze::bench::must;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;


// 3,000 files in 60 directories over 4,000 commits, written commit by commit.
void write_history(const fs::path& file_path, int first_commit, int commits, bool initial) {
    constexpr int directories = 60, files = 3000;
    std::ofstream out(file_path, std::ios::binary);
    const auto blob = [&](int file, int version) {
        std::string content;
        for (int line = 0; line < 20; ++line) {
            content += "file " + std::to_string(file) + " version " + std::to_string(version) + " line " +
                       std::to_string(line) + "\n";
        }
        return "M 100644 inline d" + std::to_string(file % directories) + "/f" + std::to_string(file) +
               ".txt\ndata " + std::to_string(content.size()) + "\n" + content;
    };
    for (int commit = first_commit; commit < first_commit + commits; ++commit) {
        const std::string message = "commit " + std::to_string(commit) + "\n";
        std::string stream = "commit refs/heads/main\ncommitter t <t@t> " + std::to_string(1700000000 + commit) +
                             " +0000\ndata " + std::to_string(message.size()) + "\n" + message;
        if (commit == first_commit && !initial) stream += "from refs/heads/main^0\n";
        if (commit == 0) {
            for (int file = 0; file < files; ++file) stream += blob(file, 0);
        } else {
            for (int k = 0; k < 3; ++k) stream += blob((commit * 7 + k * 1001) % files, commit);
        }
        if (commit == first_commit + commits - 1) {
            const std::string manifest = R"({"schema": 6, "target": {"name": "big", "type": "header-library"}})" "\n";
            stream += "M 100644 inline package.json\ndata " + std::to_string(manifest.size()) + "\n" + manifest;
        }
        out << stream << "\n";
    }
}

double seconds(const std::function<void()>& step) {
    const auto start = clock_type::now();
    step();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}


}  // namespace

int run() {
    ze::test::scratch_directory dir("pelk-fetch-bench");
    const fs::path root = dir.path();
    ze::test::git_http_server server(root / "http");
    const fs::path bare = server.repositories() / "big.git";
    write_history(root / "history", 0, 4000, true);
    must("git init -q --bare " + bare.string() + " && cd " + bare.string() + " && git fast-import --quiet < " +
         (root / "history").string() + " && git repack -adq && git symbolic-ref HEAD refs/heads/main");
    const std::string url = server.url("/git/big.git");
    const ze::pm::dependency_descriptor dependency("big", "", url, "main");

    std::vector<double> pelk_clone, git_clone;
    for (int run = 0; run < 5; ++run) {
        const fs::path workspace = root / ("ws" + std::to_string(run));
        fs::create_directories(workspace);
        ze::test::write_file(workspace / "package.json", "{}");
        pelk_clone.push_back(seconds([&] {
            ze::pm::fetcher fetcher(ze::pm::workspace::at(workspace));
            fetcher.fetch(dependency, "bench");
        }));
        git_clone.push_back(seconds([&] { must("git clone --quiet " + url + " " + (root / ("clone" + std::to_string(run))).string()); }));
    }

    // Ten new commits at a time: pelk's update of the first workspace beside git fetch in
    // the first clone, medians of 5.
    std::vector<double> pelk_update, git_fetch;
    for (int run = 0; run < 5; ++run) {
        write_history(root / "more", 4000 + 10 * run, 10, false);
        must("cd " + bare.string() + " && git fast-import --quiet < " + (root / "more").string());
        pelk_update.push_back(seconds([&] {
            ze::pm::fetcher fetcher(ze::pm::workspace::at(root / "ws0"));
            fetcher.fetch(dependency, "bench");
        }));
        git_fetch.push_back(seconds([&] { must("git -C " + (root / "clone0").string() + " fetch --quiet"); }));
    }

    // Pinned: the lock names the commit, and nothing is asked of the server.
    ze::pm::fetcher pinning(ze::pm::workspace::at(root / "ws0"));
    pinning.fetch(dependency, "bench");
    std::vector<double> pinned;
    const std::string log_before = ze::test::read_file(server.access_log());
    for (int run = 0; run < 5; ++run) {
        pinned.push_back(seconds([&] {
            ze::pm::fetcher fetcher(ze::pm::workspace::at(root / "ws0"));
            fetcher.locks = pinning.locks;
            fetcher.fetch(dependency, "bench");
        }));
    }
    const bool silent = ze::test::read_file(server.access_log()) == log_before;

    std::printf("fresh fetch: pelk median %.3f s, git clone median %.3f s, ratio %.2fx\n", median(pelk_clone),
                median(git_clone), median(pelk_clone) / median(git_clone));
    std::printf("update after 10 commits: pelk median %.3f s, git fetch median %.3f s, ratio %.2fx\n",
                median(pelk_update), median(git_fetch), median(pelk_update) / median(git_fetch));
    std::printf("pinned re-fetch: median %.2f ms, %s\n", median(pinned) * 1000,
                silent ? "no request to the server" : "REQUESTS SENT");
    return 0;
}

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
