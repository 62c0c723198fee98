// The HTTP server on one loop thread beside nginx-light, both on a core of their own, under
// wrk on 127.0.0.1: keep-alive and one connection per request.
//
//   http_server_bench                 the comparison (needs nginx-light, wrk and taskset)
//   http_server_bench --serve HOST:PORT [--timeout-ms N]
//                                     serves the demo routes until SIGINT or SIGTERM; prints
//                                     "listening on HOST:PORT" with the bound port, and each
//                                     error on standard error
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/protocol/http/server.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/http_demo_routes.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

namespace http = ze::networking::protocol::http;

// Runs the server until a stop signal and returns the exit code: 2 for bad arguments, 1 when
// listening did not succeed, 0 after a signal. The loop works on its own thread while this one
// only waits, so handlers and routes are attached before the loop starts and before the port
// opens.
int serve(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s --serve HOST:PORT [--timeout-ms N]\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[2];
    // Searching from the end leaves the colons of an IPv6 host alone: "[::1]:8080" splits into
    // "[::1]" and "8080".
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "expected HOST:PORT, got %s\n", endpoint.c_str());
        return 2;
    }
    std::string host = endpoint.substr(0, colon);
    // "[::1]" becomes "::1". The size test comes first because front() and back() must not be
    // called on an empty host, as in ":8080".
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = static_cast<std::uint16_t>(std::atoi(endpoint.c_str() + colon + 1));

    // Blocked before the loop thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A new thread inherits the mask of the one that creates it. Left unblocked, either signal
    // would by default end the process before the shutdown at the end of this function.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto loop = std::make_shared<ze::core::io::event_loop>();
    auto server = std::make_shared<http::server>(loop);
    // The option counts only directly after the endpoint and with a value behind it; otherwise the
    // server keeps its default handler_timeout.
    if (argc >= 5 && std::string_view(argv[3]) == "--timeout-ms") {
        server->handler_timeout = std::chrono::milliseconds(std::atol(argv[4]));
    }
    server->on_error() += [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    bool listening = false;
    // The flag is read right after listen without waiting, so it reflects only an event raised
    // before listen returns.
    server->on_listening() += [&listening] { listening = true; };
    ze::test::add_demo_routes(*server);
    loop->start();
    server->listen(port, host);
    if (!listening) {
        loop->stop();
        return 1;
    }
    // The host is printed as typed, brackets included, but the port is the bound one, so asking
    // for port 0 shows the port the system picked.
    std::printf("listening on %s:%u\n", endpoint.substr(0, colon).c_str(), server->address().port);
    // Standard output to a pipe is buffered in blocks and the next step waits, so without the
    // flush a reader would not see the line until exit.
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    // The listeners are closed while the loop still runs; the loop stops last.
    for (const auto& listener : server->listeners) listener->close();
    loop->stop();
    return 0;
}

// A rate of 0 together with a filled errors string is how run_wrk reports output without a
// "Requests/sec:" line.
struct load_result {
    double requests_per_second = 0;
    std::string errors;  // wrk's lines about socket errors and non-2xx answers
};

// Loads the URL for ten seconds over 64 connections and picks the figures out of wrk's text. Cores
// 2 to 5 keep the load off cores 0 and 1, where compare pins the two servers.
load_result run_wrk(const std::string& url, bool close) {
    const auto run = ze::test::run_shell("taskset -c 2-5 wrk -t2 -c64 -d10s " +
                                         std::string(close ? "-H 'Connection: close' " : "") + url);
    load_result result;
    const auto at = run.output.find("Requests/sec:");
    // 13 is the length of "Requests/sec:", and atof skips the padding after it, so "Requests/sec:
    // 51234.56" gives 51234.56.
    if (at != std::string::npos) result.requests_per_second = std::atof(run.output.c_str() + at + 13);
    for (const char* marker : {"Socket errors", "Non-2xx"}) {
        const auto line = run.output.find(marker);
        // When the marker stands on a last line without a newline, find returns npos and the
        // length is still larger than what remains, so substr takes the rest.
        if (line != std::string::npos) result.errors += run.output.substr(line, run.output.find('\n', line) - line) + "; ";
    }
    if (at == std::string::npos) result.errors += run.output;
    return result;
}

// Measures this binary, started again through `self` in --serve mode, against nginx. The ratio is
// printed but does not affect the exit code.
int compare(const char* self) {
    if (!ze::test::have_program("wrk") || !std::filesystem::exists("/usr/sbin/nginx")) {
        std::printf("wrk and nginx-light are needed\n");
        return 1;
    }
    // Declared before both processes and so destroyed after them, which keeps nginx's files in
    // place as long as its process object lives.
    ze::test::scratch_directory dir("pelk-http-server-bench");
    const std::string d = dir.path().string();
    const auto nginx_port = ze::test::free_tcp_port();
    // One worker and no master process make nginx a single process, the counterpart of the single
    // loop thread. Its pid, log and temporary paths all lie in the scratch directory.
    ze::test::write_file(dir.path() / "nginx.conf",
                         "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " +
                             d + "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                             "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                             "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                             "  scgi_temp_path " + d + "/scgi;\n  server {\n    listen 127.0.0.1:" +
                             std::to_string(nginx_port) + ";\n    location / { return 200 \"hello, world\\n\"; }\n  }\n}\n");
    ze::test::peer_process nginx({"taskset", "-c", "1", "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                                  d + "/error.log"});
    ze::test::wait_for_tcp_listener(nginx_port);

    const auto port = ze::test::free_tcp_port();
    ze::test::peer_process ours({"taskset", "-c", "0", self, "--serve", "127.0.0.1:" + std::to_string(port)}, true);
    ze::test::wait_for_tcp_listener(port);

    std::printf("%-12s %14s %14s %8s\n", "mode", "this server", "nginx-light", "ratio");
    // Within a mode the servers are loaded one after the other, so they do not compete for wrk's
    // cores.
    for (const bool close : {false, true}) {
        const auto mine = run_wrk("http://127.0.0.1:" + std::to_string(port) + "/", close);
        const auto theirs = run_wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/", close);
        // 90000 against 120000 prints 0.75x; a run of nginx without a rate prints 0.00x instead of
        // dividing by zero.
        std::printf("%-12s %14.0f %14.0f %7.2fx\n", close ? "close" : "keep-alive", mine.requests_per_second,
                    theirs.requests_per_second,
                    theirs.requests_per_second > 0 ? mine.requests_per_second / theirs.requests_per_second : 0.0);
        if (!mine.errors.empty()) std::printf("  this server: %s\n", mine.errors.c_str());
        if (!theirs.errors.empty()) std::printf("  nginx-light: %s\n", theirs.errors.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--serve") return serve(argc, argv);
    return compare(argv[0]);
}
