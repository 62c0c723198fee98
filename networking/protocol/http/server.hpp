#pragma once
// An HTTP/1.1 server on one event loop. It serves the streams of any listener (TCP or unix
// socket) and answers the requests of each connection one at a time, in order: a request
// reaches on_request only after the previous one of its connection was answered, and the
// answer goes out with its status line in the request's version and with Content-Length,
// Date, Server and Connection. Bad requests get a 400 and the connection ends.
//
// Every connection is watched by one timer at a time: a request head must arrive within
// handler_timeout of the connection's start or of the previous answer, a handler must
// answer within it, and a connection the server ended must be closed by its peer within it.
// A client that doesn't read its answers is given no more until it does.
//
// Everything runs on the loop's thread, handlers included; send must be called there too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/io/event_loop.hpp"
#include "core/signals/event.hpp"
#include "networking/core/byte_stream.hpp"
#include "networking/core/stream_listener.hpp"
#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/parser.hpp"

namespace ze::networking::protocol::http {

class server;
class http_connection;

// Answers one connection's current request. Copies answer the same connection.
class response_writer {
public:
    explicit response_writer(std::shared_ptr<http_connection> connection) : connection_(std::move(connection)) {}
    // Completes and writes the answer; a second answer to one request is an error that
    // ends the connection. Does nothing once the server is gone.
    void send(message response) const;

private:
    std::shared_ptr<http_connection> connection_;
};

// One served stream. Owned by the server's connection list.
class http_connection : public std::enable_shared_from_this<http_connection> {
public:
    std::shared_ptr<networking::core::byte_stream> stream;
    std::weak_ptr<server> owner;
    std::unique_ptr<http::parser> parser;
    std::shared_ptr<ze::core::io::event_loop> loop;
    message request;                     // the request being answered
    std::string version = "HTTP/1.1";    // its HTTP version
    bool is_head = false;
    bool awaiting_response = false;      // handed to on_request, not answered yet
    bool responded = false;
    std::uint64_t timer = 0;             // the running timer, 0 for none
    std::chrono::milliseconds handler_timeout{30000};

    // What is still to be written of the answer (its head, its body, a refusal after it),
    // and how much of the first piece is written. A body goes out from where it lies.
    std::deque<std::string> outgoing;
    std::size_t outgoing_sent = 0;
    // Set when an answer was only partly taken by the kernel: the rest goes out, and then the
    // next step (reading the next request, or the wait for the peer to close) begins, on on_drain.
    bool waiting_for_drain = false;
    bool keep_alive = true;
    // A 400 was written: nothing more is answered on this connection.
    bool refused = false;
};

// What a server's head_check decides about a request from its head alone.
struct head_verdict {
    // Answered at once; the body is not read and the connection ends.
    std::optional<message> refusal;
    // Otherwise the most body the request may carry.
    std::size_t body_limit = 0;
};

class server : public std::enable_shared_from_this<server> {
public:
    using stream_pointer = std::shared_ptr<networking::core::byte_stream>;
    using stream_wrapper_function = std::function<stream_pointer(stream_pointer)>;
    using upgrade_handler =
        std::function<bool(const message&, stream_pointer, std::span<const std::byte>)>;

    explicit server(std::shared_ptr<ze::core::io::event_loop> loop);
    // Closes no listener and no stream.
    ~server();

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Listens on a TCP host and port; failures and success arrive on on_error and
    // on_listening before it returns.
    void listen(std::uint16_t port, std::string host);
    // Serves the streams a listener accepts; wrap, when set, replaces each stream first.
    void serve(std::shared_ptr<networking::core::stream_listener> listener, stream_wrapper_function wrap = {});
    // The address of the first listener, or an empty one.
    const networking::core::socket_address& address() const;

    ze::core::events::event<>& on_listening() { return listening_event_; }
    ze::core::events::event<const message&, const response_writer&>& on_request() { return request_event_; }
    ze::core::events::event<const std::string&>& on_error() { return error_event_; }

    std::shared_ptr<ze::core::io::event_loop> loop;
    std::vector<std::shared_ptr<networking::core::stream_listener>> listeners;
    // Read by listen.
    bool reuse_port = false;
    stream_wrapper_function stream_wrapper;
    // Read when a stream is adopted.
    std::vector<std::shared_ptr<http_connection>> connections;
    parse_limits limits;
    std::chrono::milliseconds handler_timeout{30000};
    // Tried in order for requests asking to upgrade; the first that returns true owns the stream.
    std::vector<upgrade_handler> upgrade_handlers;
    // When set, judges each request by its head before any of its body is held, so that a
    // request its handler would refuse never makes the server hold a large body.
    std::function<head_verdict(const message& head)> head_check;

    void adopt(stream_pointer stream, const stream_wrapper_function& wrap);
    void begin_request(const std::shared_ptr<http_connection>& connection, const message& request);
    bool hand_over(const std::shared_ptr<http_connection>& connection, const message& request);
    void complete(const std::shared_ptr<http_connection>& connection, message response);
    bool decide_persistence(const http_connection& connection, const message& response,
                            const std::string& version) const;

private:
    // The part of begin_request after the upgrade check: the handler's turn.
    void answer_request(const std::shared_ptr<http_connection>& connection, const message& request);
    void refuse(const std::shared_ptr<http_connection>& connection, const std::string& reason);
    // Answers a request head_check refused and ends the connection without reading the body.
    void refuse_head(const std::shared_ptr<http_connection>& connection, const message& head, message answer);
    // Queues an answer's bytes and writes what the stream takes; the rest follows on on_drain.
    void write_answer(const std::shared_ptr<http_connection>& connection, std::string head, std::string body);
    // Writes queued pieces until the stream holds some back. True once all are written and
    // flushed; the write side is then ended when the connection is not kept.
    bool write_outgoing(http_connection& connection);
    // The step after an answer left the process: read the next request, or wait for the
    // peer to close.
    void answered(const std::shared_ptr<http_connection>& connection);
    // Replaces the connection's timer by one that closes it after handler_timeout.
    void close_after_timeout(const std::shared_ptr<http_connection>& connection);
    void clear_timer(http_connection& connection);
    void forget(const std::shared_ptr<http_connection>& connection);

    ze::core::events::event<> listening_event_;
    ze::core::events::event<const message&, const response_writer&> request_event_;
    ze::core::events::event<const std::string&> error_event_;
};

// The IMF-fixdate of a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(long seconds);

}  // namespace ze::networking::protocol::http
