#pragma once
// The state of one connection attempt of the web client, shared by the attempt and the
// callbacks of the stream, the parser and the timers. Everything here runs on the thread
// that drives the attempt's loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/io/event_loop.hpp"
#include "networking/core/byte_stream.hpp"
#include "networking/protocol/http/message.hpp"
#include "networking/protocol/http/parser.hpp"
#include "ze/pm/web/client.hpp"

namespace ze::pm::web {

struct client::exchange_state : std::enable_shared_from_this<client::exchange_state> {
    using clock = std::chrono::steady_clock;
    using sink_type = std::function<bool(std::span<const std::byte>)>;

    // A state whose parser reads an answer (with no body for HEAD) and passes a 2xx body to
    // the sink when there is one, else collects at most max_answer_bytes of it.
    exchange_state(std::shared_ptr<core::io::event_loop> loop, sink_type sink, std::uint64_t max_answer_bytes,
                   bool head);
    exchange_state(const exchange_state&) = delete;
    exchange_state& operator=(const exchange_state&) = delete;

    // Ends the attempt once: an empty text is success. Cancels the timers, then closes the
    // stream from a later step of the loop and sets `ended`.
    void finish(std::string text);
    // Bytes of the answer as they arrive, and the end of the connection.
    void receive(std::span<const std::byte> bytes);
    void input_ended();
    // Writes the request head, then the body in pieces, each piece written once the
    // previous has left: outgoing progress keeps the inactivity timer back.
    void write_more();

    std::shared_ptr<core::io::event_loop> loop;
    std::shared_ptr<networking::core::byte_stream> stream;
    networking::protocol::http::parser parser;
    bool ended = false;  // the stream is closed: the loop has nothing more to do
    networking::protocol::http::message answer;
    bool have_answer = false;
    std::string body;
    std::string error;
    bool sinking = false;
    bool connected = false;
    bool finished = false;
    std::uint64_t idle_timer = 0;
    std::uint64_t connect_timer = 0;
    clock::time_point last_activity = clock::now();

    // What the attempt sends; both outlive it, since the caller waits for the end.
    std::span<const std::byte> outgoing_head;
    std::string_view outgoing_body;

private:
    sink_type sink_;
    std::uint64_t max_answer_bytes_;
    bool input_told_ = false;
    bool head_written_ = false;
    std::size_t body_sent_ = 0;
};

namespace detail {

// "10 s" for whole seconds, else "1500 ms".
std::string duration_text(std::int64_t milliseconds);
// Whether a no_proxy list names the host (lower case, without port or brackets).
bool bypasses_proxy(std::string_view host, std::string_view list);

}  // namespace detail

}  // namespace ze::pm::web
