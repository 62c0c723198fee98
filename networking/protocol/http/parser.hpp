#pragma once
// An incremental HTTP/1.x parser for one side of one connection: bytes go in as they
// arrive, in pieces of any size, and complete messages come out through events. Bodies are
// framed by Content-Length, by the chunked coding or (answers only) by the end of the
// connection. Every bad or oversized input ends the parser with a single on_error; no more
// than the limits allow is ever held, and with stream_body the body is never held at all.
//
// A parser belongs to one thread. Callbacks may call pause() and resume(); they must not
// feed the parser or destroy it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/signals/event.hpp"
#include "networking/protocol/http/message.hpp"

namespace ze::networking::protocol::http {

struct parse_limits {
    std::size_t max_start_line = 8192;     // bytes of the start line, without its line end
    std::size_t max_header_bytes = 65536;  // field lines, each counted with 2 for its line end
    std::size_t max_body_bytes = 1048576;  // a body kept in the message, inclusive
    std::size_t max_pipelined = 32;        // while paused: (start line + header bytes) times this
};

class parser {
public:
    enum class mode { request = 0, response = 1 };

    parser(mode kind, parse_limits limits);
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    void feed(std::span<const std::byte> bytes);
    // The connection ended: a body that runs to the end is complete, anything else half
    // read is an error.
    void end_of_input();
    // Stops between messages (the server answers one request at a time); input is buffered
    // up to the pipelining guard meanwhile.
    void pause();
    void resume();
    // Sets the most body the message whose head on_headers just reported may carry, in
    // place of max_body_bytes; called from an on_headers callback. The next message has
    // max_body_bytes again.
    void limit_body(std::size_t bytes) { body_limit_ = bytes; }

    bool failed() const { return state_ == phase::failed; }
    // The bytes received and not yet consumed.
    std::span<const std::byte> buffered() const;

    ze::core::events::event<const message&>& on_message() { return on_message_; }
    ze::core::events::event<const std::string&>& on_error() { return on_error_; }
    // The start line and fields of the final answer or of a request, before its body.
    ze::core::events::event<const message&>& on_headers() { return on_headers_; }
    ze::core::events::event<std::span<const std::byte>>& on_body() { return on_body_; }

    // Set by the owner. stream_body: body bytes go to on_body instead of into the message,
    // and max_body_bytes does not apply. expect_no_body: the next answer (to a HEAD request)
    // has no body whatever its fields say; cleared after every message.
    bool stream_body = false;
    bool expect_no_body = false;

private:
    enum class phase { start_line, fields, body_length, body_chunked, body_until_close, failed };
    enum class chunk_phase { size_line, data, data_end, trailers };

    void run();
    void run_buffer();
    void finish_now();
    void fail(const char* reason);
    bool do_start_line();
    bool parse_start_line(std::string_view line);
    bool do_headers();
    bool begin_body();
    bool begin_content_length(std::string_view value);
    void take_body(std::size_t n);
    bool do_body_chunked();
    bool do_chunk_size_line();
    bool do_trailer_line();
    std::optional<std::string_view> take_line(std::size_t limit, const char* too_long, const char* bare_lf);
    // Lines of a request end in CR LF only: an LF alone may end a line for one reader and
    // not for a proxy in front, which then frames the request otherwise (RFC 9112 2.2).
    // Answers may end their lines in LF alone, as that section allows a recipient.
    bool strict_line_ends() const { return mode_ == mode::request; }
    bool has_bare_cr(std::string_view line, const char* reason = "bare CR in header line");
    bool add_field(std::string_view line);
    std::size_t find_line_end();
    void consume(std::size_t n);
    void keep_rest();
    void reset_message();
    void emit_current();

    mode mode_;
    parse_limits limits_;

    // The unconsumed input is buffer_ from buffer_start_ on; it is consumed by moving the
    // offset, so pipelined messages parse in linear time. While a step runs, input_ views
    // the bytes being parsed: that part of buffer_, or a fed piece that was parsed in place.
    std::string buffer_;
    std::size_t buffer_start_ = 0;
    std::string_view input_;
    std::size_t scanned_ = 0;  // bytes at the front of input_ known to hold no LF

    phase state_ = phase::start_line;
    bool paused_ = false;
    bool running_ = false;
    bool input_ended_ = false;
    bool first_header_line_ = true;
    bool http_1_0_ = false;
    bool host_seen_ = false;  // of a request

    message current_;
    std::string body_;
    std::size_t content_length_ = 0;
    std::size_t body_received_ = 0;
    std::size_t header_bytes_ = 0;
    chunk_phase chunk_state_ = chunk_phase::size_line;
    std::size_t chunk_remaining_ = 0;
    std::size_t body_total_ = 0;
    std::size_t body_limit_ = 0;  // of the current message
    int status_ = 0;

    ze::core::events::event<const message&> on_message_;
    ze::core::events::event<const std::string&> on_error_;
    ze::core::events::event<const message&> on_headers_;
    ze::core::events::event<std::span<const std::byte>> on_body_;
};

}  // namespace ze::networking::protocol::http
