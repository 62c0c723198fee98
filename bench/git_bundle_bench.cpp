// git smart-HTTP fetch of a generated repository (3,000 files in 60 directories, 4,000
// commits, made with git fast-import) from git http-backend behind nginx: pelk's `refs`
// and `bundle`, side by side with curl POSTing the identical upload-pack request, in one
// run. Prints medians of 5 and the peak memory growth of this process over pelk's runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/compiler/inlining_warnings.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/git/git_remote.hpp"
#include "ze/pm/git/pkt_reader.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

using ze::bench::median;
using ze::bench::must;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;


// The fast-import stream: one commit adding every file, then commits changing three each.
// Written commit by commit, so that the process's peak memory says nothing of it.
void write_history(const fs::path& file_path) {
    // A file's directory is its number modulo 60, so each directory holds 3000 / 60 = 50 files;
    // file 61 is d1/f61.txt.
    constexpr int directories = 60, files = 3000, commits = 4000;
    std::ofstream out(file_path, std::ios::binary);
    std::string stream;
    const auto path = [&](int file) {
        return "d" + std::to_string(file % directories) + "/f" + std::to_string(file) + ".txt";
    };
    const auto blob = [&](int file, int version) {
        std::string content;
        for (int line = 0; line < 20; ++line) {
            content += "file " + std::to_string(file) + " version " + std::to_string(version) + " line " +
                       std::to_string(line) + "\n";
        }
        // fast-import reads exactly as many bytes as the data line announces, so the size has to
        // be that of the finished content.
        return "M 100644 inline " + path(file) + "\ndata " + std::to_string(content.size()) + "\n" + content;
    };
    for (int commit = 0; commit < commits; ++commit) {
        const std::string message = "commit " + std::to_string(commit) + "\n";
        // No parent is named: within one stream, fast-import continues from the branch's current
        // tip. The times rise by one second per commit and are fixed, so the history comes out the
        // same on every run.
        stream += "commit refs/heads/main\ncommitter t <t@t> " + std::to_string(1700000000 + commit) +
                  " +0000\ndata " + std::to_string(message.size()) + "\n" + message;
        if (commit == 0) {
            for (int file = 0; file < files; ++file) stream += blob(file, 0);
        } else {
            // The steps of 1001 keep the three files distinct: commit 1 changes files 7, 1008 and
            // 2009. The commit number serves as the version, so the content really changes.
            for (int k = 0; k < 3; ++k) stream += blob((commit * 7 + k * 1001) % files, commit);
        }
        stream += "\n";
        out << stream;
        stream.clear();
    }
}


// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int run() {
    ze::test::scratch_directory dir("pelk-git-bench");
    const fs::path root = dir.path();
    fs::create_directories(root / "repos");
    write_history(root / "history");
    // The repack puts the imported objects into a single pack, so the server does not start from
    // loose or scattered ones. HEAD is set explicitly because git's default branch name depends on
    // its configuration.
    must("git init -q --bare " + (root / "repos" / "big.git").string() + " && cd " + (root / "repos" / "big.git").string() +
         " && git fast-import --quiet < " + (root / "history").string() + " && git repack -adq" +
         " && git symbolic-ref HEAD refs/heads/main");

    ze::test::peer_process fcgiwrap({"fcgiwrap", "-s", "unix:" + (root / "fcgi.sock").string()}, true);
    // Waits up to 200 times 10 ms, two seconds, for the socket to appear, since nginx passes
    // requests to it.
    for (int i = 0; i < 200 && !fs::exists(root / "fcgi.sock"); ++i) ::usleep(10000);
    fs::create_directories(root / "www");
    ze::test::nginx_peer nginx(root, "",
                               "    location ~ ^/git(/.*)$ {\n      fastcgi_pass unix:" + (root / "fcgi.sock").string() +
                                   ";\n      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;\n"
                                   "      fastcgi_param GIT_PROJECT_ROOT " + (root / "repos").string() +
                                   ";\n      fastcgi_param GIT_HTTP_EXPORT_ALL \"\";\n"
                                   "      fastcgi_param PATH_INFO $1;\n      fastcgi_param QUERY_STRING $query_string;\n"
                                   "      fastcgi_param REQUEST_METHOD $request_method;\n"
                                   "      fastcgi_param CONTENT_TYPE $content_type;\n"
                                   "      fastcgi_param CONTENT_LENGTH $content_length;\n"
                                   "      fastcgi_param HTTP_GIT_PROTOCOL $http_git_protocol;\n"
                                   "      fastcgi_buffering off;\n    }\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/git/big.git";

    // curl's request: what `bundle` sends for the same refs.
    std::set<std::string> wants;
    {
        ze::pm::web::git_remote probe;
        probe.url = probe.base = probe.service_url = url;
        // A set, so that refs naming the same object lead to one want line.
        for (const auto& ref : probe.refs()) wants.insert(ref.oid);
    }
    // A pkt-line starts with four hex digits counting themselves and the payload:
    // "command=fetch\n" has 14 bytes, so its prefix is 0012. The bare 0001 separates the command
    // from its arguments, and 0000 ends the request.
    std::string body = ze::pm::web::pkt_reader::line("command=fetch\n") + "0001" +
                       ze::pm::web::pkt_reader::line("ofs-delta\n");
    for (const auto& id : wants) body += ze::pm::web::pkt_reader::line("want " + id + "\n");
    // With "done" and no "have" lines, the server sends the full pack at once without negotiating.
    body += ze::pm::web::pkt_reader::line("done\n") + "0000";
    ze::test::write_file(root / "upload-pack-request", body);
    // --data-binary keeps the newlines that the length prefixes count; -f turns an HTTP error
    // status into a failing exit.
    const std::string curl = "curl -s -o /dev/null -f -X POST --data-binary @" + (root / "upload-pack-request").string() +
                             " -H 'Content-Type: application/x-git-upload-pack-request'"
                             " -H 'Accept: application/x-git-upload-pack-result' -H 'Git-Protocol: version=2' " +
                             url + "/git-upload-pack";

    std::vector<double> pelk_seconds, curl_seconds;
    // Taken after the import and the probe, so their peak is already in the baseline. curl runs in
    // a process of its own and does not count.
    const long before = peak_kib();
    // The two clients take turns, so a drift in machine load touches both. Pelk's time includes
    // listing the refs, while curl's covers the POST alone.
    for (int run = 0; run < 5; ++run) {
        auto start = clock_type::now();
        ze::pm::web::git_remote remote;
        remote.url = remote.base = remote.service_url = url;
        const auto refs = remote.refs();
        remote.bundle(root / "big.bundle", refs, {});
        pelk_seconds.push_back(std::chrono::duration<double>(clock_type::now() - start).count());

        start = clock_type::now();
        must(curl);
        curl_seconds.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    const long after = peak_kib();
    // Runs inside the repository because git needs one to check a bundle against. It comes after
    // the timed rounds and looks at the file left by the last of them.
    must("cd " + (root / "repos" / "big.git").string() + " && git bundle verify -q " + (root / "big.bundle").string());
    // Reduces git's listing to the number of packed objects and the pack size in KiB, joined on
    // one line.
    const auto objects = ze::test::run_shell("git -C " + (root / "repos" / "big.git").string() +
                                             " count-objects -v | grep -E '^(in-pack|size-pack):' | tr '\\n' ' '");
    std::printf("repository: %s\n", objects.output.c_str());
    std::printf("bundle: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(root / "big.bundle")));
    std::printf("pelk refs + bundle: median %.3f s\n", median(pelk_seconds));
    std::printf("curl upload-pack POST: median %.3f s\n", median(curl_seconds));
    std::printf("ratio: %.2fx curl's time\n", median(pelk_seconds) / median(curl_seconds));
    // The difference of two high-water marks: it is 0 if pelk's runs stayed below the peak reached
    // earlier.
    std::printf("peak memory growth over pelk's runs: %ld KiB\n", after - before);
    return 0;
}

int main() {
    // Catching here makes the stack unwind, so the destructors of the objects in run get to clean
    // up before the program exits with 1.
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
