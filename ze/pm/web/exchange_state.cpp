#include "ze/pm/web/exchange_state.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "core/containers/large_text.hpp"
#include "core/text/format.hpp"

namespace ze::pm::web {

namespace http = networking::protocol::http;

namespace {

// Body bytes handed to the stream at a time: small enough that a slow upload reports
// progress often, large enough that a fast one costs few calls.
constexpr std::size_t write_piece = 256 * 1024;

http::parse_limits answer_limits() {
    http::parse_limits limits;
    limits.max_start_line = 8192;
    limits.max_header_bytes = 65536;
    limits.max_body_bytes = 1048576;
    limits.max_pipelined = 32;
    return limits;
}

}  // namespace

client::exchange_state::exchange_state(std::shared_ptr<core::io::event_loop> loop_, sink_type sink,
                                       std::uint64_t max_answer_bytes, bool head)
    : loop(std::move(loop_)),
      parser(http::parser::mode::response, answer_limits()),
      sink_(std::move(sink)),
      max_answer_bytes_(max_answer_bytes) {
    // Bodies are bounded by max_answer_bytes (or not at all when sunk), not by the parser.
    parser.stream_body = true;
    parser.expect_no_body = head;
    // The parser belongs to this state, so its callbacks may hold it by plain pointer.
    parser.on_headers() += [this](const http::message& m) {
        if (finished) return;
        answer = m;
        have_answer = true;
        const int status = m.status_code();
        sinking = sink_ && status >= 200 && status <= 299;
        // Room for an announced body at once: growing a large one by doubling copies it again
        // and again. A length over the limit is refused as the bytes come.
        std::size_t length = 0;
        if (const auto field = m.field("content-length"); !sinking && field) {
            const auto [end, failure] = std::from_chars(field->data(), field->data() + field->size(), length);
            if (failure == std::errc{} && end == field->data() + field->size() && length <= max_answer_bytes_) {
                core::containers::reserve_large(body, length);
            }
        }
    };
    parser.on_body() += [this](std::span<const std::byte> piece) {
        if (finished) return;
        if (sinking) {
            try {
                if (!sink_(piece)) finish("the transfer was abandoned");
            } catch (const std::exception& e) {
                finish(e.what());
            }
            return;
        }
        if (body.size() + piece.size() > max_answer_bytes_) {
            finish(core::text::format("the answer is larger than {} bytes", max_answer_bytes_));
            return;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    };
    parser.on_message() += [this](const http::message&) { finish(""); };
    parser.on_error() += [this](const std::string& reason) { finish(reason); };
}

void client::exchange_state::finish(std::string text) {
    if (finished) return;
    finished = true;
    error = std::move(text);
    if (idle_timer != 0) loop->clear_timeout(idle_timer);
    if (connect_timer != 0) loop->clear_timeout(connect_timer);
    idle_timer = 0;
    connect_timer = 0;
    loop->defer([self = shared_from_this()] {
        if (self->stream) self->stream->destroy();
        self->ended = true;
    });
}

void client::exchange_state::receive(std::span<const std::byte> bytes) {
    if (finished || parser.failed()) return;
    parser.feed(bytes);
}

void client::exchange_state::input_ended() {
    if (!finished && !parser.failed() && !input_told_) {
        input_told_ = true;
        parser.end_of_input();
    }
    finish("the connection closed before the answer was complete");
}

void client::exchange_state::write_more() {
    if (finished || !stream) return;
    if (!head_written_) {
        head_written_ = true;
        const bool taken = stream->write(outgoing_head);
        last_activity = clock::now();
        if (!taken) return;
    }
    while (!finished && body_sent_ < outgoing_body.size()) {
        const std::size_t n = std::min(write_piece, outgoing_body.size() - body_sent_);
        const auto piece = std::as_bytes(std::span(outgoing_body.data() + body_sent_, n));
        body_sent_ += n;
        const bool taken = stream->write(piece);
        last_activity = clock::now();
        if (!taken) return;  // on_drain calls again
    }
}

namespace detail {

std::string duration_text(std::int64_t milliseconds) {
    if (milliseconds % 1000 == 0) return core::text::format("{} s", milliseconds / 1000);
    return core::text::format("{} ms", milliseconds);
}

bool bypasses_proxy(std::string_view host, std::string_view list) {
    while (true) {
        const std::size_t comma = list.find(',');
        std::string entry = http::detail::to_lower(http::detail::trim_ows(list.substr(0, comma)));
        if (entry == "*") return true;
        entry.erase(0, entry.find_first_not_of('.'));
        if (!entry.empty()) {
            if (host == entry) return true;
            if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
                return true;
        }
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace detail

}  // namespace ze::pm::web
