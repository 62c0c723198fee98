// The index client moving one 200 MiB package file to and from one `pelk serve`, beside
// curl on the same routes in the same run:
//   client_upload / curl_upload      PUT  /zlib/1.0.0/-/zlib_1.0.0_amd64.deb
//   client_download / curl_download  GET  /zlib/2.0.0/-/zlib_2.0.0_amd64.deb (published)
// Needs pelk built in PELK_BINARY_DIR, dpkg-deb and curl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/client.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::index::client;

// 200 * 1,048,576 = 209,715,200 bytes, which still fits the 32-bit unsigned operand of the shift.
constexpr std::size_t file_size = 200u << 20;

// One running server and two package files shared by the four benchmarks. The member order
// matters: url is built from port, and server is declared after scratch, so it is destroyed before
// the directory that holds its database.
struct index_fixture {
    ze::test::scratch_directory scratch{"pelk-index-bench"};
    std::uint16_t port = ze::test::free_tcp_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::string pelk = std::string(PELK_BINARY_DIR) + "/pelk";
    std::string token;
    std::unique_ptr<ze::test::peer_process> server;
    fs::path upload_file, download_file;
    // The content of upload_file in memory: the client sends copies of it, while curl reads the
    // file itself. Its size is the byte count for both uploads.
    std::string upload_bytes;

    // A .deb of the version whose payload is `file_size` bytes that don't compress.
    fs::path deb(const std::string& version) {
        const fs::path tree = scratch / ("tree-" + version);
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "usr" / "share" / "zlib");
        // The temporary stream closes at the end of the statement, so the control file is complete
        // before dpkg-deb reads it.
        std::ofstream(tree / "DEBIAN" / "control") << "Package: zlib\nVersion: " << version
                                                   << "\nArchitecture: amd64\nMaintainer: A <a@b>\nDescription: z\n";
        ze::test::run_shell("head -c " + std::to_string(file_size) + " /dev/urandom > '" +
                            (tree / "usr" / "share" / "zlib" / "data").string() + "'");
        const fs::path file = scratch / ("zlib_" + version + "_amd64.deb");
        // -Znone stores the archive members uncompressed, so building spends no time on
        // compression and the file is only slightly larger than its payload.
        ze::test::run_shell("dpkg-deb --root-owner-group -Znone --build '" + tree.string() + "' '" + file.string() + "'");
        return file;
    }

    // The account is added by a separate run that ends before the server opens the same database.
    // Version 2.0.0 is then uploaded and published for the downloads; 1.0.0 is only built here,
    // and the upload benchmarks send it.
    index_fixture() {
        const fs::path database = scratch / "index";
        // run_shell merges the streams, and the account's notice on stderr would come first.
        token = ze::test::run_shell("(" + pelk + " serve --add-account alice --database-path '" + database.string() +
                                    "' 2>/dev/null)")
                    .output;
        // Keeps the first line without its newline, since the token goes into a header; with no
        // newline, npos keeps the whole text.
        token = token.substr(0, token.find('\n'));
        server = std::make_unique<ze::test::peer_process>(
            std::vector<std::string>{pelk, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--database-path",
                                     database.string()},
            true);
        // Without -f curl exits with 0 on any HTTP answer, even an error status, so this waits for
        // the server to answer at all. The pauses add up to at most 200 * 50 ms = 10 s.
        for (int i = 0; i < 200 && ze::test::run_shell("curl -s -o /dev/null " + url + "/").status != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        upload_file = deb("1.0.0");
        download_file = deb("2.0.0");
        std::ifstream in(upload_file, std::ios::binary);
        upload_bytes.assign(std::istreambuf_iterator<char>(in), {});
        std::ifstream second(download_file, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(second), {});
        const client index(url);
        ze::pm::index::index_version version;
        version.package = "zlib";
        version.version = "2.0.0";
        // upload returns the entry that the published version lists, so it has to come before
        // publish.
        version.files.push_back(index.upload("zlib", "2.0.0", download_file.filename().string(), bytes, token));
        index.publish(version, "", token, "", std::nullopt);
    }
};

// Built on the first call and kept until exit. Each benchmark calls this before its timed loop, so
// the setup is not part of any measurement.
index_fixture& fixture() {
    static index_fixture instance;
    return instance;
}

// Each round sends the same file under the same name and version, through one client made before
// timing starts.
void client_upload(benchmark::State& state) {
    auto& f = fixture();
    const client index(f.url);
    for (auto _ : state) {
        // Publishing reads the file and hands its bytes over; the copy that stands for the
        // read is not timed (curl's reading of the file is).
        state.PauseTiming();
        // A fresh string is needed each round because it is moved into upload; upload_bytes itself
        // must stay whole for the next round and for the byte count.
        std::string bytes = f.upload_bytes;
        state.ResumeTiming();
        index.upload("zlib", "1.0.0", f.upload_file.filename().string(), std::move(bytes), f.token);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.upload_bytes.size()));
}

void curl_upload(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // -T makes curl send the file with PUT. The timed part includes starting the shell and
        // curl, which the client's runs don't have.
        ze::test::run_shell("curl -s -o /dev/null -H 'authorization: Bearer " + f.token + "' -T '" +
                            f.upload_file.string() + "' " + f.url + "/zlib/1.0.0/-/" +
                            f.upload_file.filename().string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.upload_bytes.size()));
}

void client_download(benchmark::State& state) {
    auto& f = fixture();
    const client index(f.url);
    std::size_t size = 0;
    // Only the last size is kept, so the byte count below relies on each round fetching the same
    // published file.
    for (auto _ : state) size = index.download("zlib", "2.0.0", f.download_file.filename().string()).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void curl_download(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The body goes to /dev/null, so no disk write is timed, and the byte count has to come
        // from the local file of the same package.
        ze::test::run_shell("curl -s -o /dev/null " + f.url + "/zlib/2.0.0/-/" + f.download_file.filename().string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(f.download_file)));
}

// Five rounds are fixed because each moves about 200 MiB. Real time is used since much of the work
// happens in the server and in curl, whose processor time is not counted for the benchmark's
// thread.
BENCHMARK(client_upload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(curl_upload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(client_download)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(curl_download)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
