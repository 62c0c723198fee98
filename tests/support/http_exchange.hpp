#pragma once
// One HTTP exchange over a TCP client, the way the web client makes it: the request is
// written once connected, every byte received goes to a response parser with stream_body,
// and the exchange ends with on_message, a parser error or a stream error.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/protocol/http/parser.hpp"
#include "networking/protocol/tcp/client.hpp"

namespace ze::test {

struct http_exchange_result {
    std::vector<std::string> heads;     // the start line of every on_headers
    std::optional<networking::protocol::http::message> head;  // the last of them, whole
    int messages = 0;
    std::string error;  // the parser's text, or "tcp: " and the stream's
    bool complete() const { return messages == 1 && error.empty(); }
};

// Runs the exchange with host:port on the loop and waits for its end (or the timeout, which
// reads as an error). The body goes to the sink piece by piece.
inline http_exchange_result http_exchange(const std::shared_ptr<core::io::event_loop>& loop, const std::string& host,
                                          std::uint16_t port,
                                          std::vector<std::byte> request,
                                          std::function<void(std::span<const std::byte>)> sink,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    namespace http = networking::protocol::http;
    struct state {
        http::parser parser{http::parser::mode::response, {}};
        http_exchange_result result;
        bool finished = false;
        std::promise<void> done;
        void finish() {
            if (finished) return;
            finished = true;
            done.set_value();
        }
    };
    auto s = std::make_shared<state>();
    auto ended = s->done.get_future();
    auto client = networking::protocol::tcp::client::create(loop);
    std::weak_ptr<networking::protocol::tcp::client> weak = client;

    // The parser's callbacks live inside the state, so they take it by plain pointer.
    state* self = s.get();
    self->parser.stream_body = true;
    self->parser.on_headers() += [self](const http::message& m) {
        self->result.heads.push_back(m.start_line());
        self->result.head = m;
    };
    self->parser.on_body() += [sink = std::move(sink)](std::span<const std::byte> bytes) { sink(bytes); };
    self->parser.on_message() += [self](const http::message&) {
        ++self->result.messages;
        self->finish();
    };
    self->parser.on_error() += [self](const std::string& reason) {
        self->result.error = reason;
        self->finish();
    };
    client->on_connect() += [weak, request = std::move(request)] {
        if (auto c = weak.lock()) c->write(request);
    };
    client->on_data() += [s](const std::vector<std::byte>& bytes) { s->parser.feed(bytes); };
    client->on_end() += [s] { s->parser.end_of_input(); };
    client->on_error() += [s](const std::string& text) {
        if (!s->finished) s->result.error = "tcp: " + text;
        s->finish();
    };
    client->on_close() += [s] {
        if (!s->finished && s->result.error.empty()) s->result.error = "closed before the answer was complete";
        s->finish();
    };
    client->connect(port, host);

    if (ended.wait_for(timeout) != std::future_status::ready) {
        loop->defer([s] {
            if (s->result.error.empty()) s->result.error = "timed out";
            s->finish();
        });
        ended.wait();
    }
    // Close on the loop and wait for it, so nothing of the exchange runs after this returns.
    std::promise<void> closed;
    loop->defer([client, &closed] {
        client->destroy();
        closed.set_value();
    });
    closed.get_future().wait();
    return s->result;
}

}  // namespace ze::test
