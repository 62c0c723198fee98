// `pelk serve`: the index store behind an HTTP server on one event loop. The main thread
// sets up, waits for SIGINT or SIGTERM and tears down; everything the server owns is
// touched on the loop's thread only, listening and closing included.
#include "ze/pm/index/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/io/descriptor.hpp"
#include "core/io/event_loop.hpp"
#include "core/log/journal.hpp"
#include "networking/core/socket_ops.hpp"
#include "networking/protocol/http/server.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "networking/protocol/local/server.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/upload_sweeper.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::index {

namespace {

namespace http = networking::protocol::http;
namespace local = networking::protocol::local;
using ze::core::log::journal;
using ze::core::log::journal_level;
using networking::core::socket_address;
using networking::core::socket_ops::impl::posix::describe;

// Fills the buffer from /dev/urandom; false when it can't be read whole.
bool random_bytes(unsigned char* into, std::size_t size) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, into + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return filled == size;
}

}  // namespace

std::string server::account_add(const std::filesystem::path& database, std::string_view name) {
    if (!package_name::plain_valid(name)) {
        throw runtime_exception("'{}' can't be an account name: use lower-case letters, digits and + . _ -", name);
    }
    unsigned char secret[32];
    if (!random_bytes(secret, sizeof secret)) throw runtime_exception("Couldn't read /dev/urandom to make a token");
    static constexpr char hex[] = "0123456789abcdef";
    std::string token = "pelk_";
    for (unsigned char byte : secret) {
        token.push_back(hex[byte >> 4]);
        token.push_back(hex[byte & 15]);
    }
    package_index index(database, "");
    std::filesystem::create_directories(index.database_directory() / "packages");
    index.account_set(name, token);
    return token;
}


namespace {

// Runs the work on the loop's thread and waits for it.
void on_loop(ze::core::io::event_loop& loop, const std::function<void()>& work) {
    std::promise<void> done;
    loop.defer([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// Binds, opens to the owner and the group, and listens on the socket file, then hands the
// socket to the listener. A failure is the listener's error; a file that is not a stale
// socket is never removed.
void listen_local(local::server& listener, const std::string& path) {
    namespace posix = networking::core::socket_ops::impl::posix;
    const socket_address address{path, 0, AF_UNIX};
    const std::string shown = networking::core::to_string(address);
    const auto fail = [&](const std::string& text) { listener.on_error().emit(text); };
    if (path.empty()) return fail("listen: " + shown + " is not a local name");
    const std::errc code = posix::reclaim(address, networking::core::socket_ops::transport::stream);
    if (code == std::errc::file_exists) return fail("bind: " + shown + " exists and is not a socket");
    if (code == std::errc::address_in_use) return fail("bind: " + shown + ": address in use");
    if (code != std::errc{}) return fail(describe(code, "bind") + ": " + shown);
    ze::core::io::descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return fail(describe(std::errc(errno), "socket"));
    const auto native = networking::core::impl::posix::to_sockaddr(address);
    if (native.error != std::errc{}) return fail(describe(native.error, "bind") + ": " + shown);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&native.storage), native.length) != 0) {
        return fail(describe(std::errc(errno), "bind") + ": " + shown);
    }
    networking::core::socket_ops::file_identity identity;
    if (struct stat file {}; ::stat(path.c_str(), &file) == 0) {
        identity = {static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
    }
    const auto undo = [&](const char* step) {
        const int error = errno;
        posix::remove(address, identity);
        fail(describe(std::errc(error), step) + ": " + shown);
    };
    if (::chmod(path.c_str(), 0660) != 0) return undo("chmod");
    if (::listen(socket.get(), 1024) != 0) return undo("listen");
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags == -1 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) == -1) return undo("listen");
    listener.socket_file = address;
    listener.socket_identity = identity;
    listener.owner_pid = ::getpid();
    listener.start(ze::core::io::descriptor::impl::posix::state(socket.release()));
}

// An idle connection costs a descriptor: let the index hold as many as the system allows.
void raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct request_line {
    std::string method;
    std::string target;
};

request_line request_line_of(const http::message& request) {
    const std::vector<std::string> parts = request.split_start_line();
    if (parts.size() == 3 && parts[2].starts_with("HTTP/")) return {parts[0], parts[1]};
    return {};
}

http::message response_of(index_response answer) {
    http::message response = http::message::response(answer.status, {{"content-type", answer.content_type}});
    for (auto& [name, value] : answer.header_fields) {
        response.set_field(http::detail::to_lower(name), std::move(value));
    }
    if (answer.content_type == "application/json") answer.body.push_back('\n');
    response.set_body(std::move(answer.body));
    return response;
}

void log_answer(const request_line& line, int status) {
    journal::emit_if(journal_level::info, "{} {} {}", line.method, line.target, status);
}

// How often the index looks for package files sent for a publish that never came.
constexpr std::chrono::hours unreferenced_files_interval{1};

// The size a request's head announces, when it announces one plainly.
std::optional<std::size_t> announced_length(const http::message& head) {
    const std::optional<std::string> length = head.field("content-length");
    if (!length) return std::nullopt;
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (error != std::errc{} || end != length->data() + length->size()) return std::nullopt;
    return size;
}

}  // namespace

server::listen_address server::parse_listen(std::string_view text) {
    const std::string whole(text);
    listen_address result;
    // Schemes are read in any case, as every client of the index reads them.
    const std::string scheme = http::detail::to_lower(text.substr(0, std::min(text.find("://"), text.size())));
    if (scheme == "unix" && text.find("://") != std::string_view::npos) {
        result.socket_path = std::string(text.substr(7));
        if (result.socket_path.empty()) throw runtime_exception("--listen {} names no socket file", whole);
        result.local = true;
        return result;
    }
    // A listener has no user: a name or password before "@" is a mistake, and the
    // message that refuses it must not print the password.
    if (text.find('@') != std::string_view::npos) {
        throw runtime_exception(
            "--listen: the address holds user information (a name or password and \"@\"), which a listener "
            "has no use for; it is not shown here. Give the host and port alone, as in 127.0.0.1:7878");
    }
    std::string_view rest = text;
    if (scheme == "http" && rest.find("://") == 4) rest.remove_prefix(7);
    if (rest.find("://") != std::string_view::npos) {
        throw runtime_exception("--listen {}: pelk serves http:// or unix://; put a proxy in front of it for https",
                                whole);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == rest.size()) {
        throw runtime_exception("--listen {} needs a port, as in 127.0.0.1:7878", whole);
    }
    const std::string port_text(rest.substr(colon + 1));
    std::size_t used = 0;
    int port = -1;
    try {
        port = std::stoi(port_text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != port_text.size() || port < 0 || port > 65535) {
        throw runtime_exception("--listen {}: '{}' is not a port", whole, port_text);
    }
    result.host = std::string(rest.substr(0, colon));
    if (result.host.empty()) result.host = "0.0.0.0";
    // [::1] is how an IPv6 address is written beside a port; the address itself has no brackets.
    if (result.host.size() >= 2 && result.host.front() == '[' && result.host.back() == ']') {
        result.host = result.host.substr(1, result.host.size() - 2);
        // Brackets hold an address, never a name to look up: as every reader of an address says.
        if (const std::string why = http::detail::bracketed_host_refusal(result.host); !why.empty()) {
            throw runtime_exception("--listen {}: {}", whole, why);
        }
    } else if (result.host.find_first_of("[]") != std::string::npos) {
        throw runtime_exception("--listen {}: '{}' is not a host", whole, result.host);
    }
    result.port = static_cast<std::uint16_t>(port);
    return result;
}

void server::run(const options& settings) {
    const listen_address where = parse_listen(settings.listen);
    const auto index = std::make_shared<package_index>(settings.database, settings.host);
    // The directory the index keeps everything in, and the one its messages name.
    const std::string database = index->database_directory().string();
    std::filesystem::create_directories(index->database_directory() / "packages");
    raise_descriptor_limit();

    auto loop = std::make_shared<ze::core::io::event_loop>();
    auto service = std::make_shared<http::server>(loop);
    service->limits = {8192, 65536, package_index::upload_body_limit, 32};
    service->on_request() += [index](const http::message& request, const http::response_writer& writer) {
        const request_line line = request_line_of(request);
        const std::string authorization = request.field("authorization").value_or("");
        // The body (a package file of up to hundreds of megabytes) is read where it lies.
        index_response answer = request.with_body(
            [&](std::string_view body) { return index->handle(line.method, line.target, authorization, body); });
        log_answer(line, answer.status);
        writer.send(response_of(std::move(answer)));
    };
    service->head_check = [index](const http::message& head) {
        const request_line line = request_line_of(head);
        http::head_verdict verdict;
        package_index::admission admitted;
        try {
            admitted = index->admit(line.method, line.target, head.field("authorization").value_or(""),
                                    announced_length(head));
        } catch (const std::exception& e) {
            admitted.refusal = index->internal_failure(e, line.method, line.target);
        }
        verdict.body_limit = admitted.body_limit;
        if (admitted.refusal) {
            log_answer(line, admitted.refusal->status);
            verdict.refusal = response_of(std::move(*admitted.refusal));
        }
        return verdict;
    };

    struct listening_outcome {
        std::promise<std::string> result;  // empty: listening; else the error
        std::atomic<bool> listening{false};
        std::atomic<bool> answered{false};
    };
    const auto outcome = std::make_shared<listening_outcome>();
    std::future<std::string> listened = outcome->result.get_future();
    service->on_listening() += [outcome] {
        outcome->listening = true;
        if (!outcome->answered.exchange(true)) outcome->result.set_value({});
    };
    service->on_error() += [outcome](const std::string& text) {
        if (outcome->listening || outcome->answered.exchange(true)) {
            journal::emit_if(journal_level::warn, "{}", text);
            return;
        }
        outcome->result.set_value(text);
    };
    std::shared_ptr<local::server> socket_listener;
    if (where.local) {
        socket_listener = local::server::create(loop);
        service->serve(socket_listener);
    }

    sigset_t stop_signals;
    ::sigemptyset(&stop_signals);
    ::sigaddset(&stop_signals, SIGINT);
    ::sigaddset(&stop_signals, SIGTERM);
    // Blocked before the loop's thread starts, which inherits the mask: only sigwait
    // below takes them.
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    loop->start();

    const auto close_all = [&] {
        on_loop(*loop, [&] {
            for (const auto& listener : service->listeners) listener->close();
            const auto open = service->connections;
            for (const auto& connection : open) connection->stream->destroy();
        });
        loop->stop();
    };

    std::error_code directory_error;
    if (where.local) {
        const std::filesystem::path parent = std::filesystem::path(where.socket_path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, directory_error);
    }
    std::uint16_t port = 0;
    if (!directory_error) {
        on_loop(*loop, [&] {
            if (where.local) {
                listen_local(*socket_listener, where.socket_path);
            } else {
                service->listen(where.port, where.host);
            }
            port = service->address().port;
        });
    }
    const std::string error = directory_error ? directory_error.message() : listened.get();
    if (!error.empty()) {
        close_all();
        throw runtime_exception("Couldn't listen on {}: {}", settings.listen, error);
    }

    if (where.local) {
        journal::emit_if(journal_level::info, "Serving the index in {} on unix://{}", database,
                         where.socket_path);
    } else {
        const bool ipv6 = where.host.find(':') != std::string::npos;
        journal::emit_if(journal_level::info, "Serving the index in {} on http://{}:{}", database,
                         ipv6 ? "[" + where.host + "]" : where.host, port);
    }
    // Once the index answers: neither start-up nor a request waits for the sweep.
    auto sweeper = std::make_unique<upload_sweeper>(index, unreferenced_files_interval);
    int received = 0;
    while (::sigwait(&stop_signals, &received) != 0) {
    }
    journal::emit_if(journal_level::info, "Stopping");
    close_all();
    sweeper.reset();
}

}  // namespace ze::pm::index
