// The web client fetching a 256 MiB static file from nginx-light on 127.0.0.1 into a
// counting sink, over http and https, side by side with `curl -s -o /dev/null` of the same
// URLs in the same run. Each row is the median of five fetches.
//
//   web_client_bench
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/web/client.hpp"

// main() prepares the payload, a certificate and an nginx configuration, then prints one table row
// per scheme. Each row times two fetchers through the same median_seconds(): curl as a child
// process started by run(), and the web client called inside this process by ours(). A failed
// fetch travels as a negative time from median_seconds() to row(), which turns it into zero rates
// and a zero ratio instead of stopping the program.
extern char** environ;

namespace {

// 256 × 1,048,576 = 268,435,456 bytes. main() writes the file in 1 MiB blocks, so a size that is
// not a whole number of MiB would leave it short and make the length check in ours() fail.
constexpr std::size_t file_size = 256u << 20;
// Odd, so that the sorted times have one middle element: 5 / 2 is index 2, the third of five.
constexpr int rounds = 5;

// Runs the program and waits; true when it exited with 0.
bool run(std::vector<std::string> words) {
    // The pointers refer to the strings in `words`, which is taken by value and so stays alive and
    // writable until the child has been spawned.
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH and returns an error number directly, 0 meaning
    // success.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median wall time of five runs, in seconds; negative when a run failed.
double median_seconds(const std::function<bool()>& fetch) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!fetch()) return -1;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[rounds / 2];
}

bool ours(const std::string& url) {
    ze::pm::web::request r;
    r.url = url;
    std::size_t received = 0;
    r.sink = [&received](std::span<const std::byte> piece) {
        received += piece.size();
        return true;
    };
    try {
        const auto answer = ze::pm::web::client::fetch(r, {});
        // The byte count is checked as well, so a truncated body is not timed as a full download.
        return answer.status == 200 && received == file_size;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

void row(const char* scheme, const std::string& url, const std::vector<std::string>& curl_options) {
    std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null"};
    curl.insert(curl.end(), curl_options.begin(), curl_options.end());
    curl.push_back(url);
    // curl's time includes starting and reaping its process, which the client's time does not.
    const double theirs = median_seconds([&] { return run(curl); });
    const double mine = median_seconds([&] { return ours(url); });
    // Decimal gigabytes: 0.1 s gives 268,435,456 / 0.1 / 1e9, about 2.68 GB/s.
    const auto rate = [](double seconds) { return seconds > 0 ? static_cast<double>(file_size) / seconds / 1e9 : 0.0; };
    // The last column is curl's time over the client's, so 0.30 s against 0.20 s prints 1.50, and
    // above 1 the client is faster.
    std::printf("| %-5s | %8.3f s | %6.2f GB/s | %8.3f s | %6.2f GB/s | %5.2f |\n", scheme, theirs, rate(theirs), mine,
                rate(mine), mine > 0 && theirs > 0 ? theirs / mine : 0.0);
}

}  // namespace

int main() {
    if (!ze::test::nginx_peer::available()) {
        std::printf("nginx-light is not installed: no figures\n");
        return 0;
    }
    ze::test::scratch_directory dir("pelk-web-bench");
    {
        std::filesystem::create_directories(dir / "www");
        // The enclosing block closes the stream, which flushes the file before nginx serves it.
        std::ofstream file(dir / "www/big.bin", std::ios::binary);
        const std::string block(1u << 20, 'b');
        for (std::size_t i = 0; i < file_size / block.size(); ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // A test authority's certificate for 127.0.0.1, served by a second server block.
    const std::string key = (dir / "key.pem").string();
    const std::string certificate = (dir / "cert.pem").string();
    const bool have_certificate =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate});
    const std::uint16_t tls_port = ze::test::free_tcp_port();
    std::string directives = "  sendfile on;\n";
    if (have_certificate) {
        directives += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " +
                      certificate + ";\n    ssl_certificate_key " + key + ";\n    root " + (dir / "www").string() + ";\n  }\n";
    }
    ze::test::nginx_peer nginx(dir.path(), directives);
    ze::test::wait_for_tcp_listener(tls_port);
    ::setenv("SSL_CERT_FILE", certificate.c_str(), 1);

    std::printf("| scheme | curl | curl rate | pelk | pelk rate | pelk/curl |\n|---|---|---|---|---|---|\n");
    row("http", "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin", {});
    if (have_certificate)
        row("https", "https://127.0.0.1:" + std::to_string(tls_port) + "/big.bin", {"--cacert", certificate});
    return 0;
}
