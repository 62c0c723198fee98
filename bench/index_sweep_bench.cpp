// `pelk serve` sweeping a large store while a client polls it: 20,000 packages, each with a
// published version and its package file, and a package file sent a day ago for a
// version whose publish never came. The index starts, and its sweep removes those 20,000
// files while one client asks for the health check and another reads a record, each
// over a fresh connection, one request after the other. Prints the start-up time (from
// the start of the program to the first answer), how long the sweep took, and the
// slowest answers while it ran. Goal: no answer waits more than 50 ms.
//
//     build-bench/bench/index_sweep_bench [packages, default 20000] [parent directory of the store]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"
#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

namespace fs = std::filesystem;
using ze::pm::index::package_index;
using json = package_index::json;
using clock_type = std::chrono::steady_clock;

const std::string token = "pelk_bench_token";
const std::string zstd_body = "\x28\xb5\x2f\xfd";

std::string name_of(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "pkg-%05d", i);
    return name;
}

std::string pacman(const std::string& name, const std::string& version) {
    return name + "-" + version + "-1-x86_64.pkg.tar.zst";
}

// Every package: 1.0 published with its file, and a file sent for 2.0 that no publish named.
void store_fill(const fs::path& database, int packages) {
    package_index store(database, "");
    store.account_set("bench", token);
    const std::string authorization = "Bearer " + token;
    const std::string digest = ze::pm::sha256::of(zstd_body);
    for (int i = 0; i < packages; ++i) {
        const std::string name = name_of(i);
        store.handle("PUT", "/" + name + "/1.0/-/" + pacman(name, "1.0"), authorization, zstd_body);
        const json body(json::object_t{
            {"repository", json("")},
            {"description", json("Package number " + std::to_string(i) + " of the bench")},
            {"files", json(json::array_t{json(json::object_t{{"file", json(pacman(name, "1.0"))},
                                                             {"sha256", json(digest)}})})}});
        const auto published = store.handle("PUT", "/" + name + "/1.0", authorization, body.dump(-1));
        const auto sent = store.handle("PUT", "/" + name + "/2.0/-/" + pacman(name, "2.0"), authorization, zstd_body);
        if (published.status != 201 || sent.status != 201) {
            std::cerr << name << ": " << published.body << " " << sent.body << "\n";
            std::exit(1);
        }
    }
    // Sent long ago, as far as the index can tell.
    for (const auto& entry : fs::directory_iterator(database / package_index::uploads_directory)) {
        json note = ze::pm::parse_json(ze::test::read_file(entry.path()));
        note["sent"] = json(std::int64_t{0});
        ze::test::write_file(entry.path(), note.dump(2));
    }
}

std::size_t notes_left(const fs::path& database) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(database / package_index::uploads_directory, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

// One request over a fresh connection; the time it took, or a negative time when no
// whole answer with the status came.
double request_ms(std::uint16_t port, const std::string& path, const std::string& status) {
    const auto start = clock_type::now();
    ze::test::raw_http_client client(port);
    if (!client.connected() ||
        !client.send("GET " + path + " HTTP/1.1\r\nhost: bench\r\nconnection: close\r\n\r\n")) {
        return -1;
    }
    const std::string answer = client.read();
    if (!answer.starts_with("HTTP/1.1 " + status)) return -1;
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct poll_figures {
    std::vector<double> times;
    std::size_t failed = 0;
};

void report(const std::string& what, poll_figures& figures) {
    std::sort(figures.times.begin(), figures.times.end());
    if (figures.times.empty()) {
        std::printf("%-30s no answer (%zu failed)\n", what.c_str(), figures.failed);
        return;
    }
    const auto at = [&](double share) {
        return figures.times[std::min(figures.times.size() - 1, static_cast<std::size_t>(share * figures.times.size()))];
    };
    std::printf("%-30s %7zu answers, median %.2f ms, p99 %.2f ms, max %.2f ms, %zu failed\n", what.c_str(),
                figures.times.size(), at(0.5), at(0.99), figures.times.back(), figures.failed);
}

}  // namespace

int main(int argc, char** argv) {
    const int packages = argc > 1 ? std::stoi(argv[1]) : 20000;
    const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    ze::core::log::journal::min_level() = -1;
    const fs::path scratch = parent / ("pelk-index-sweep-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const fs::path database = scratch / "db";

    const auto filling = clock_type::now();
    store_fill(database, packages);
    std::printf("store of %d packages made in %.1f s, %zu uploads no publish completed\n", packages,
                std::chrono::duration<double>(clock_type::now() - filling).count(), notes_left(database));

    const std::uint16_t port = ze::test::free_tcp_port();
    const auto starting = clock_type::now();
    ze::test::peer_process server({"sh", "-c",
                                   "exec '" + std::string(PELK_BINARY_DIR) + "/pelk' serve --listen 127.0.0.1:" +
                                       std::to_string(port) + " --database-path '" + database.string() +
                                       "' 2>/dev/null"},
                                  true);
    while (request_ms(port, "/-/healthz", "200") < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double start_up_ms = std::chrono::duration<double, std::milli>(clock_type::now() - starting).count();

    // Both clients poll until the sweep is over; the record read takes the store's lock
    // that the sweep takes for each upload it judges.
    std::atomic<bool> swept{false};
    poll_figures health, record;
    const auto poll = [&](const std::string& path, poll_figures& figures) {
        while (!swept) {
            const double ms = request_ms(port, path, "200");
            if (ms < 0) {
                ++figures.failed;
            } else {
                figures.times.push_back(ms);
            }
        }
    };
    std::thread health_client(poll, "/-/healthz", std::ref(health));
    std::thread record_client(poll, "/" + name_of(packages / 2), std::ref(record));
    while (notes_left(database) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double sweep_ms = std::chrono::duration<double, std::milli>(clock_type::now() - starting).count();
    swept = true;
    health_client.join();
    record_client.join();

    // The same polling for as long again with nothing to sweep: what the machine's load
    // alone costs the answers.
    swept = false;
    poll_figures idle_health, idle_record;
    std::thread idle_health_client(poll, "/-/healthz", std::ref(idle_health));
    std::thread idle_record_client(poll, "/" + name_of(packages / 2), std::ref(idle_record));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(sweep_ms - start_up_ms)));
    swept = true;
    idle_health_client.join();
    idle_record_client.join();
    server.stop();

    std::printf("start-up to the first answer: %.0f ms\n", start_up_ms);
    std::printf("start-up to the end of the sweep: %.0f ms\n", sweep_ms);
    report("health check, sweeping", health);
    report("record read, sweeping", record);
    report("health check, idle", idle_health);
    report("record read, idle", idle_record);
    fs::remove_all(scratch);
    const bool met = !health.times.empty() && health.times.back() <= 50 && !record.times.empty() &&
                     record.times.back() <= 50 && health.failed == 0 && record.failed == 0;
    std::printf("goal (no answer over 50 ms): %s\n", met ? "met" : "missed");
    return met ? 0 : 1;
}
