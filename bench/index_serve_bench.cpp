// `pelk serve` beside nginx, under wrk: 1,000 packages of 3 versions, the same record files
// served by both. Reading a record, a search that matches every package (against nginx
// serving the list answer rendered to a file) and publishing distinct versions (against
// nginx's WebDAV PUT of the same bodies). Prints requests per second and the ratios.
//
//     build-bench/bench/index_serve_bench [seconds per run, default 10] [parent directory of the files]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/package_index.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

namespace fs = std::filesystem;
using ze::pm::index::package_index;
using json = package_index::json;

// Used for the seeded records, for wrapping the dependencies and in the wrk script, so that
// published names stay within the seeded ones.
constexpr int packages = 1000;
// Set for the account "bench" in main and sent by put_script, so both sides agree on it.
const std::string token = "pelk_bench_token";
const std::string publish_body =
    R"({"repository": "https://git.example/bench", "commit": "0123456789abcdef0123456789abcdef01234567"})";

// Pads to four digits: 7 gives "pkg-0007". The Lua format in put_script must produce the same
// names, or the PUTs would miss the seeded packages.
std::string name_of(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "pkg-%04d", i);
    return name;
}

// A record as publishing leaves it: three versions, each with a dependency.
json record_of(int i) {
    json::array_t versions;
    for (const char* version : {"1.0.0", "1.1.0", "2.0.0"}) {
        // The dependency is the next package, and the remainder wraps the last one round: 999
        // gives (999 + 1) % 1000 = 0, so "pkg-0000". Each dependency therefore names a seeded
        // package.
        versions.emplace_back(json::object_t{
            {"version", json(version)},
            {"repository", json("https://git.example/" + name_of(i))},
            {"revision", json("v" + std::string(version))},
            {"commit", json("0123456789abcdef0123456789abcdef01234567")},
            {"dependencies", json(json::array_t{json(json::object_t{{"name", json(name_of((i + 1) % packages))},
                                                                    {"constraint", json(">=1.0")}})})},
            {"published", json("2026-01-01T00:00:00Z")}});
    }
    return json(json::object_t{{"name", json(name_of(i))},
                               {"description", json("Package number " + std::to_string(i) + " of the bench")},
                               {"owner", json("bench")},
                               {"versions", json(std::move(versions))}});
}

// Runs wrk with the arguments and returns the rate from its report, or 0 when the report has no
// such line. main turns a 0 on either side into a ratio of 0.
double requests_per_second(const std::vector<std::string>& arguments) {
    std::string command = "wrk";
    // The quotes keep the shell from treating the "?" of the search URL as a pattern. A word must
    // not contain a single quote itself.
    for (const std::string& word : arguments) command += " '" + word + "'";
    const auto result = ze::test::run_shell(command);
    std::smatch match;
    // From "Requests/sec:  12345.67" the group captures "12345.67", which stod converts below.
    if (!std::regex_search(result.output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        std::cerr << result.output;
        return 0;
    }
    // A run whose answers were refused measures nothing.
    if (result.output.find("Non-2xx") != std::string::npos) std::cerr << result.output;
    return std::stod(match[1]);
}

// A wrk script that PUTs the publish body to prefix + a package + a version no other
// request of the run uses.
std::string put_script(const fs::path& directory, const std::string& prefix, bool authorized) {
    // The name is the prefix without its outer slashes: "/dav/" gives "dav.lua". For "/" the
    // length 1 - 2 wraps to the largest value and the start equals the size, so substr returns an
    // empty string and the file is ".lua". The two runs thus get separate scripts.
    const fs::path path = directory / (prefix.substr(1, prefix.size() - 2) + ".lua");
    // wrk calls setup once for each thread, which hands out the ids 1 and 2, and each thread
    // counts its own n from 0. The pair of id and n makes the version unique: the first request of
    // thread 2 goes to pkg-0001 as 9.2.1, and its request 1001 returns to pkg-0001 as 9.2.1001.
    ze::test::write_file(path,
                         "local threads = 0\n"
                         "function setup(thread) threads = threads + 1; thread:set('id', threads) end\n"
                         "function init(args) n = 0 end\n"
                         "local body = '" + publish_body + "'\n"
                         "local headers = {['Content-Type'] = 'application/json'" +
                             std::string(authorized ? ", ['Authorization'] = 'Bearer " + token + "'" : "") +
                             "}\n"
                             "function request()\n"
                             "  n = n + 1\n"
                             "  local package = string.format('pkg-%04d', n % " + std::to_string(packages) + ")\n"
                             "  return wrk.format('PUT', '" + prefix + "' .. package .. '/9.' .. id .. '.' .. n,"
                             " headers, body)\n"
                             "end\n");
    return path.string();
}

void wait_for(std::uint16_t port) { ze::test::wait_for_tcp_listener(port); }

}  // namespace

// Seeds the same records for both servers, starts them, runs the three comparisons and prints the
// table. The exit code is 0 only if each ratio reaches its goal.
int main(int argc, char** argv) {
    const std::string seconds = std::to_string(argc > 1 ? std::stoi(argv[1]) : 10) + "s";
    // The files of both servers lie under this directory, so choosing it picks the file system
    // that both are measured on.
    const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    ze::test::scratch_directory scratch("pelk-index-serve-bench", parent);
    const fs::path database = scratch / "db";
    const fs::path www = scratch / "nginx" / "www";
    // Creates www on the way, which the record copies below need.
    fs::create_directories(www / "dav");
    {
        // The outer block destroys the store before `pelk serve` opens the same directory; the
        // inner one gives up the lock before list is called.
        package_index store(database, "");
        store.account_set("bench", token);
        {
            // Taken once for the whole batch of records rather than for each package.
            const auto lock = store.changing();
            for (int i = 0; i < packages; ++i) {
                package_index::write(store.package_file(name_of(i)), record_of(i));
                // Copying the written file gives nginx the same bytes, and the name without an
                // extension matches the path /pkg-0500 that both servers are asked for.
                fs::copy_file(store.package_file(name_of(i)), www / name_of(i));
            }
        }
        // Rendered once before the runs, so for the search row nginx only has to send a file.
        ze::test::write_file(www / "list.json", store.list("", std::nullopt).body + "\n");
    }

    const std::uint16_t index_port = ze::test::free_tcp_port();
    // Its log of every request goes nowhere, as nginx's access log is off.
    ze::test::peer_process index({"sh", "-c", "exec \"$0\" serve --listen \"$1\" --database-path \"$2\" 2>/dev/null",
                                  std::string(PELK_BINARY_DIR) + "/pelk", "127.0.0.1:" + std::to_string(index_port),
                                  database.string()},
                                 true);
    const std::uint16_t nginx_port = ze::test::free_tcp_port();
    const std::string d = (scratch / "nginx").string();
    // With this root a GET of /pkg-0500 reads www/pkg-0500, and a PUT to /dav/pkg-0001/9.1.1
    // writes www/dav/pkg-0001/9.1.1. create_full_put_path makes the package's directory on its
    // first PUT. The records have no extension, so default_type supplies their JSON content type.
    ze::test::write_file(
        scratch / "nginx" / "nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
            "  default_type application/json;\n  client_body_temp_path " + d + "/body;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n    root " + d + "/www;\n"
            "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n  }\n}\n");
    ze::test::peer_process nginx({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, true);
    // Both ports must accept connections before the first run, or wrk would measure refused
    // connections.
    wait_for(index_port);
    wait_for(nginx_port);

    const std::string pelk_url = "http://127.0.0.1:" + std::to_string(index_port);
    const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port);
    const std::vector<std::string> load = {"-t2", "-c64", "-d" + seconds};
    // Appends to a copy of the common flags, so no run sees the arguments of another.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = load;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };

    struct row {
        std::string what;
        double pelk;
        double nginx;
        double goal;  // the least pelk / nginx ratio
    };
    std::vector<row> rows;
    // The reads come before the publish row because publishing adds versions to pelk's records,
    // while nginx's copies stay as seeded. Braced initializers are evaluated from left to right,
    // so in each row pelk is measured first and nginx after it.
    rows.push_back({"record GET", requests_per_second(with({pelk_url + "/pkg-0500"})),
                    requests_per_second(with({nginx_url + "/pkg-0500"})), 0.5});
    // The goal 1.0 / 200 is 0.005: 100 requests per second against nginx's 20,000 just reach it.
    rows.push_back({"search matching all (nginx: the rendered list)", requests_per_second(with({pelk_url + "/?q=pkg"})),
                    requests_per_second(with({nginx_url + "/list.json"})), 1.0 / 200});
    // The scripts build the full path themselves, so wrk gets only host and port. Only pelk's
    // script carries the token.
    rows.push_back({"publish (nginx: WebDAV PUT)",
                    requests_per_second(with({"-s", put_script(scratch.path(), "/", true), pelk_url})),
                    requests_per_second(with({"-s", put_script(scratch.path(), "/dav/", false), nginx_url})), 0.5});

    std::printf("%-50s %12s %12s %8s %8s\n", "", "pelk req/s", "nginx req/s", "ratio", "goal");
    bool met = true;
    for (const row& r : rows) {
        // Without a rate from nginx the ratio is 0, which misses the goal because the goals are
        // all above zero.
        const double ratio = r.nginx > 0 ? r.pelk / r.nginx : 0;
        // One missed goal keeps this false, yet the loop goes on so that the remaining rows are
        // still printed.
        met = met && ratio >= r.goal;
        std::printf("%-50s %12.0f %12.0f %8.4f %8.4f\n", r.what.c_str(), r.pelk, r.nginx, ratio, r.goal);
    }
    // Both servers are told to stop while their files still exist; the scratch directory is
    // destroyed after this, on return.
    index.stop(SIGTERM);
    nginx.stop(SIGTERM);
    return met ? 0 : 1;
}
