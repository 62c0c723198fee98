// Downloads through a TCP client and the HTTP parser (body streamed) beside curl, and the
// parser alone on pipelined requests.
//
//   http_client_bench                      1 GiB from nginx-light, plain and gzip-chunked, then
//                                          the parser benchmarks
//   http_client_bench --get URL [--header 'Name: value']...
//                                          one GET: body to standard output, status line to
//                                          standard error; exit 0 on a complete answer
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/parser.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/scratch_directory.hpp"

// Works either as a small HTTP client or as a benchmark, depending on the first argument. As a
// client it sends one request through the event loop and streams the body to standard output. As a
// benchmark it generates a file, serves it from a local nginx and downloads it in turn with curl
// and with this code, each download filling a figures record that becomes a table row. The parser
// benchmarks follow and need no network. The environment declared here is handed on to the curl
// processes.
extern char** environ;

namespace {

namespace http = ze::networking::protocol::http;
using ze::core::io::event_loop;

// write may take only part of the bytes, so the rest is offered again: if 4096 of 10000 are taken,
// 5904 remain for the next round. An empty span writes nothing.
void write_all(int fd, std::span<const std::byte> bytes) {
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t wrote = ::write(fd, data, left);
        if (wrote <= 0) return;
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

int get(int argc, char** argv) {
    // argv[1] is "--get" itself, so the URL is argv[2] and three arguments are the minimum.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s --get URL [--header 'Name: value']...\n", argv[0]);
        return 1;
    }
    auto url = http::detail::parse_url(argv[2]);
    if (!url.ok || url.scheme != "http") {
        std::fprintf(stderr, "not an http:// URL: %s\n", argv[2]);
        return 1;
    }
    http::message request;
    request.set_request_line("GET", url.target, "HTTP/1.1");
    request.set_field("host", url.authority);
    request.set_field("connection", "close");
    // Headers come as pairs of arguments. If the last value is missing, the line is empty, has no
    // colon and is refused below.
    for (int i = 3; i < argc; i += 2) {
        std::string_view line = i + 1 < argc ? argv[i + 1] : "";
        std::size_t colon = line.find(':');
        if (std::string_view(argv[i]) != "--header" || colon == std::string_view::npos || colon == 0) {
            std::fprintf(stderr, "expected --header 'Name: value' after the URL\n");
            return 1;
        }
        // Splits at the first colon, so "X-Time: 10:30" keeps "10:30" as its value.
        request.set_field(line.substr(0, colon), http::detail::trim_ows(line.substr(colon + 1)));
    }
    auto loop = std::make_shared<event_loop>();
    loop->start();
    auto result = ze::test::http_exchange(loop, url.host, url.port, request.serialize(),
                                          [](std::span<const std::byte> bytes) { write_all(1, bytes); });
    loop->stop();
    // Goes to standard error, so that standard output holds the body alone. The last head is the
    // one printed, also when the answer is incomplete.
    if (!result.heads.empty()) std::fprintf(stderr, "%s\n", result.heads.back().c_str());
    if (!result.complete()) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        return 1;
    }
    return 0;
}

// User plus system time, with whole seconds and microseconds added up separately: 1 s 900000 us
// and 0 s 300000 us give 1 + 1.2 = 2.2 s.
double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The result of one download. An empty error means success. The order of the fields matters, as
// curl fills them by position when it fails early.
struct figures {
    double seconds = 0;
    double cpu = 0;
    std::size_t bytes = 0;
    std::string error;
};

// CPU time is the growth of this whole process's usage over the exchange, so the event loop's
// thread is counted too. No other work should run in the process meanwhile.
figures ours(const std::shared_ptr<event_loop>& loop, std::uint16_t port, bool gzip, int sink) {
    http::message request;
    request.set_request_line("GET", "/big.txt", "HTTP/1.1");
    request.set_field("host", "127.0.0.1:" + std::to_string(port));
    request.set_field("connection", "close");
    if (gzip) request.set_field("accept-encoding", "gzip");
    figures f;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto result = ze::test::http_exchange(loop, "127.0.0.1", port, request.serialize(), [&f, sink](std::span<const std::byte> bytes) {
        f.bytes += bytes.size();
        // The body is really written out, as curl does with its own output to /dev/null, so both
        // sides pay for the system calls.
        write_all(sink, bytes);
    }, std::chrono::minutes(10));
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    f.cpu = cpu_seconds(after) - cpu_seconds(before);
    if (!result.complete()) f.error = result.error;
    return f;
}

figures curl(std::uint16_t port, bool gzip) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.txt";
    // The body goes to /dev/null, which leaves standard output for the byte count that -w prints;
    // that is what the pipe carries.
    std::vector<std::string> words = {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}"};
    // A plain header and not --compressed: curl then asks for gzip but does not decode it, and the
    // count is of the compressed bytes.
    if (gzip) words.insert(words.end(), {"-H", "Accept-Encoding: gzip"});
    words.push_back(url);
    // These pointers lead into the strings of words, which must not change until curl has been
    // started. The list ends with a null pointer, as posix_spawnp requires.
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {0, 0, 0, "pipe"};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    figures f;
    pid_t pid = 0;
    auto start = std::chrono::steady_clock::now();
    if (::posix_spawnp(&pid, "curl", &actions, nullptr, args.data(), environ) != 0) return {0, 0, 0, "can't start curl"};
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The read loop below ends when no write end of the pipe is open any more. That is why the
    // parent has closed its own copy first; otherwise it would wait forever.
    std::string printed;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    // wait4 reports the usage of this one child, so earlier curl runs are not mixed in.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = cpu_seconds(usage);
    f.bytes = std::strtoull(printed.c_str(), nullptr, 10);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.error = "curl failed";
    return f;
}

void print_row(const char* kind, const char* who, const figures& f) {
    // CPU time is given per GiB of 2^30 bytes, throughput in MB of 10^6: 2^30 bytes in 0.5 s print
    // as 2147 MB/s. With no bytes received, the CPU column shows 0 and the division is skipped.
    const double gib = static_cast<double>(f.bytes) / (1u << 30);
    std::printf("| %-14s | %-7s | %10zu | %7.2f s | %7.2f s | %8.2f s | %8.0f MB/s |%s\n", kind, who, f.bytes, f.seconds, f.cpu,
                gib > 0 ? f.cpu / gib : 0.0, static_cast<double>(f.bytes) / f.seconds / 1e6,
                f.error.empty() ? "" : (" " + f.error).c_str());
}

void downloads() {
    if (!ze::test::nginx_peer::available()) {
        std::printf("nginx-light is not installed: no download figures\n");
        return;
    }
    ze::test::scratch_directory dir("pelk-http-bench");
    std::filesystem::create_directories(dir / "www");
    {
        // 1 GiB of text lines: a 1 MiB block of distinct lines, repeated (the gzip window is
        // 32 KiB, so it compresses like ordinary text).
        std::string block;
        // The fixed seed produces the same file on every run.
        std::mt19937_64 random(3);
        while (block.size() < (1u << 20)) block += "entry " + std::to_string(random()) + " value " + std::to_string(random() % 100000) + "\n";
        // The loop overshoots by part of a line; cutting to exactly 1 MiB makes 1024 copies come
        // to exactly 1 GiB.
        block.resize(1u << 20);
        // The enclosing block closes the stream, and so flushes it, before nginx starts serving
        // the file.
        std::ofstream file(dir / "www/big.txt", std::ios::binary);
        for (int i = 0; i < 1024; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // text/plain has to be named because nginx compresses just text/html by default. The
    // compressed size is unknown when the answer begins, hence the chunked encoding.
    ze::test::nginx_peer nginx(dir.path(), "  sendfile on;\n  gzip on;\n  gzip_types text/plain;\n  gzip_comp_level 1;\n");
    const std::uint16_t port = nginx.port();

    auto loop = std::make_shared<event_loop>();
    loop->start();
    // Close-on-exec keeps the descriptor out of the curl processes.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::printf("| download       | client  |      bytes |    wall   |    CPU    | CPU/GiB    | throughput     |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (bool gzip : {false, true}) {
        const char* kind = gzip ? "gzip, chunked" : "plain";
        for (int round = 0; round < 2; ++round) {
            print_row(kind, "curl", curl(port, gzip));
            print_row(kind, "parser", ours(loop, port, gzip, sink));
        }
    }
    ::close(sink);
    loop->stop();
}

// N pipelined minimal requests, read the way the server reads them: one message, pause,
// resume. The time per request stays flat as N grows.
void BM_pipelined_requests(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string input;
    // 27 bytes per request, so 400,000 of them make 10.8 MB. The input is built once, outside the
    // timing.
    for (std::size_t i = 0; i < n; ++i) input += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    for (auto _ : state) {
        http::parser parser(http::parser::mode::request, {64, 64, 0, n});
        std::size_t seen = 0;
        bool paused = false;
        // Pausing inside the callback stops the parser after this message; the flag tells the loop
        // below that there may be more to read.
        parser.on_message() += [&](const http::message&) {
            ++seen;
            parser.pause();
            paused = true;
        };
        parser.feed(std::as_bytes(std::span<const char>(input.data(), input.size())));
        while (paused) {
            // Cleared before resuming, because resume can deliver the next message and set the
            // flag again; clearing it afterwards would end the loop early. With three requests,
            // feed reads the first, two resumes read the others, and a third finds nothing and
            // ends the loop.
            paused = false;
            parser.resume();
        }
        // Keeps a parser that stops early from being reported as a fast one.
        if (seen != n) state.SkipWithError("not every request was read");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
// The count grows fourfold each step: linear work takes 4 times as long, quadratic work 16 times.
BENCHMARK(BM_pipelined_requests)->Arg(25000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments, as it does not know this option.
    if (argc > 1 && std::string_view(argv[1]) == "--get") return get(argc, argv);
    downloads();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
