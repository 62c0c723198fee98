#include "networking/protocol/http/parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "core/containers/large_text.hpp"
#include "networking/protocol/http/url_parts.hpp"

namespace ze::networking::protocol::http {

namespace {

constexpr auto npos = std::string_view::npos;

// A token character of RFC 9110 5.6.2: method names and field names.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A byte no field value or reason phrase may hold (RFC 9110 5.5, RFC 9112 4): a control
// character other than horizontal tab. CR is refused before, as a bare CR.
bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

bool has_control(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

// Field names are tokens, so comparing without regard to case needs no locale.
bool is_host(std::string_view name) {
    return name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
           (name[3] | 0x20) == 't';
}

bool is_supported_version(std::string_view version) { return version == "HTTP/1.0" || version == "HTTP/1.1"; }

constexpr const char* bare_lf_in_head = "bare LF in header line";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A Host value: empty (a target without an authority, RFC 9112 3.2) or an authority.
bool is_host_value(std::string_view value) { return value.empty() || detail::is_authority(value, false); }

// The request target in one of the forms of RFC 9112 3.2: origin-form, absolute-form,
// authority-form for CONNECT and asterisk-form for OPTIONS. A proxy in front reads any
// other text in a way of its own.
bool is_request_target(std::string_view method, std::string_view target) {
    if (target.starts_with('/')) return true;
    if (method == "OPTIONS" && target == "*") return true;
    if (method == "CONNECT") return detail::is_authority(target, true);
    const std::size_t colon = target.find(':');
    return colon != npos && detail::is_scheme(target.substr(0, colon));
}

// A chunk extension after the chunk size (RFC 9112 7.1.1): any number of
// BWS ";" BWS name [BWS "=" BWS value], the name a token, the value a token or a quoted
// string. Nothing of it is used; it must only be what it claims to be.
bool is_chunk_extension(std::string_view text) {
    std::size_t i = 0;
    const auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    const auto token = [&] {
        const std::size_t from = i;
        while (i < text.size() && is_token_char(text[i])) ++i;
        return i > from;
    };
    // A quoted string of RFC 9110 5.6.4, from its opening quote.
    const auto quoted_string = [&] {
        const auto allowed = [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
        };
        for (++i; i < text.size(); ++i) {
            if (text[i] == '"') {
                ++i;
                return true;
            }
            if (text[i] == '\\' && ++i == text.size()) return false;
            if (!allowed(text[i])) return false;
        }
        return false;
    };
    while (i < text.size()) {
        blanks();
        if (i == text.size() || text[i] != ';') return false;
        ++i;
        blanks();
        if (!token()) return false;
        const std::size_t after_name = i;
        blanks();
        if (i == text.size() || text[i] != '=') {
            i = after_name;
            continue;
        }
        ++i;
        blanks();
        if (i < text.size() && text[i] == '"' ? !quoted_string() : !token()) return false;
    }
    return true;
}

}  // namespace

parser::parser(mode kind, parse_limits limits) : mode_(kind), limits_(limits), body_limit_(limits.max_body_bytes) {}

std::span<const std::byte> parser::buffered() const {
    return std::as_bytes(std::span<const char>(buffer_.data() + buffer_start_, buffer_.size() - buffer_start_));
}

void parser::feed(std::span<const std::byte> bytes) {
    if (failed()) return;
    std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (buffer_start_ == buffer_.size() && !paused_) {
        // Nothing is waiting: parse the piece where it lies and keep only what is left of it,
        // so body bytes are never copied.
        buffer_.clear();
        buffer_start_ = 0;
        scanned_ = 0;
        input_ = piece;
        run();
        keep_rest();
        return;
    }
    if (buffer_start_ > 0 && buffer_start_ >= buffer_.size() / 2) {
        buffer_.erase(0, buffer_start_);
        buffer_start_ = 0;
    }
    buffer_.append(piece);
    if (paused_) {
        keep_rest();
        return;
    }
    run_buffer();
}

void parser::end_of_input() {
    if (failed() || input_ended_) return;
    input_ended_ = true;
    if (!paused_) finish_now();
}

void parser::pause() { paused_ = true; }

void parser::resume() {
    if (!paused_) return;
    paused_ = false;
    if (running_) return;  // called from a callback: the running loop goes on by itself
    if (!failed()) run_buffer();
    if (input_ended_ && !paused_ && !failed()) finish_now();
}

void parser::run_buffer() {
    input_ = std::string_view(buffer_).substr(buffer_start_);
    run();
    if (failed()) return;
    buffer_start_ = buffer_.size() - input_.size();
    input_ = {};
    keep_rest();
}

// After a run: what input_ still views becomes the buffer, and the pipelining guard holds
// while paused.
void parser::keep_rest() {
    if (failed()) return;
    if (!input_.empty()) {
        buffer_.assign(input_);
        buffer_start_ = 0;
        input_ = {};
    }
    if (buffer_start_ == buffer_.size()) {
        buffer_start_ = 0;
        if (buffer_.capacity() > 65536) std::string().swap(buffer_);
        else buffer_.clear();
    }
    if (!paused_) return;
    std::size_t per_message = limits_.max_start_line + limits_.max_header_bytes;
    std::size_t guard = limits_.max_pipelined != 0 && per_message > std::numeric_limits<std::size_t>::max() / limits_.max_pipelined
                            ? std::numeric_limits<std::size_t>::max()
                            : per_message * limits_.max_pipelined;
    if (buffer_.size() - buffer_start_ > guard) fail("too many pipelined requests buffered");
}

void parser::run() {
    running_ = true;
    while (!failed() && !paused_) {
        bool more = false;
        switch (state_) {
            case phase::start_line: more = do_start_line(); break;
            case phase::fields: more = do_headers(); break;
            case phase::body_chunked: more = do_body_chunked(); break;
            case phase::body_length: {
                std::size_t n = std::min(input_.size(), content_length_ - body_received_);
                take_body(n);
                body_received_ += n;
                if (body_received_ < content_length_) break;
                emit_current();
                more = true;
                break;
            }
            case phase::body_until_close:
                body_total_ += input_.size();
                if (!stream_body && body_total_ > body_limit_) {
                    fail("response body exceeds max_body_bytes");
                    break;
                }
                take_body(input_.size());
                break;
            case phase::failed: break;
        }
        if (!more) break;
    }
    running_ = false;
}

void parser::finish_now() {
    switch (state_) {
        case phase::body_until_close:
            if (!stream_body) current_.set_field("content-length", std::to_string(body_.size()));
            emit_current();
            break;
        case phase::start_line: {
            std::string_view rest = std::string_view(buffer_).substr(buffer_start_);
            if (rest.find_first_not_of(" \t\r\n") != npos) fail("connection closed mid-message");
            break;
        }
        case phase::failed: break;
        default: fail("connection closed mid-message");
    }
}

void parser::fail(const char* reason) {
    if (failed()) return;
    state_ = phase::failed;
    input_ = {};
    std::string().swap(buffer_);
    buffer_start_ = 0;
    scanned_ = 0;
    std::string().swap(body_);
    current_ = message();
    on_error_.emit(reason);
}

std::size_t parser::find_line_end() {
    const void* lf = std::memchr(input_.data() + scanned_, '\n', input_.size() - scanned_);
    if (!lf) {
        scanned_ = input_.size();
        return npos;
    }
    return static_cast<std::size_t>(static_cast<const char*>(lf) - input_.data());
}

void parser::consume(std::size_t n) {
    input_.remove_prefix(n);
    scanned_ = scanned_ > n ? scanned_ - n : 0;
}

bool parser::do_start_line() {
    // Empty lines before a start line are tolerated (RFC 9112 2.2).
    while (!input_.empty()) {
        if (input_.starts_with("\r\n")) {
            consume(2);
        } else if (input_[0] == '\n') {
            if (strict_line_ends()) {
                fail(bare_lf_in_head);
                return false;
            }
            consume(1);
        } else {
            break;
        }
    }
    if (input_.empty()) return false;
    auto line = take_line(limits_.max_start_line, "start line exceeds max_start_line", bare_lf_in_head);
    if (!line || has_bare_cr(*line)) return false;
    if (line->empty()) {
        fail("empty start line");
        return false;
    }
    if (!parse_start_line(*line)) return false;
    state_ = phase::fields;
    return true;
}

bool parser::parse_start_line(std::string_view line) {
    std::size_t first_space = line.find(' ');
    if (first_space == npos) {
        fail("malformed start line");
        return false;
    }
    std::string_view first = line.substr(0, first_space);
    std::string_view rest = line.substr(first_space + 1);
    std::size_t second_space = rest.find(' ');
    std::string_view second = rest.substr(0, second_space);
    std::optional<std::string_view> third;
    if (second_space != npos) third = rest.substr(second_space + 1);

    if (mode_ == mode::request) {
        if (!third) {
            fail("request line needs method, target and version");
            return false;
        }
        if (!is_token(first)) {
            fail("invalid request method");
            return false;
        }
        for (char c : second) {
            auto byte = static_cast<unsigned char>(c);
            if (byte <= 32 || byte == 127) {
                fail("control character in request target");
                return false;
            }
        }
        if (second.empty()) {
            fail("empty request target");
            return false;
        }
        if (!is_request_target(first, second)) {
            fail("invalid request target");
            return false;
        }
        if (!is_supported_version(*third)) {
            fail("unsupported HTTP version");
            return false;
        }
        http_1_0_ = *third == "HTTP/1.0";
        current_.set_request_line(std::string(first), std::string(second), std::string(*third));
        return true;
    }

    if (!is_supported_version(first)) {
        fail("unsupported HTTP version");
        return false;
    }
    if (second.size() != 3 || !std::all_of(second.begin(), second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail("status code must be three digits");
        return false;
    }
    status_ = (second[0] - '0') * 100 + (second[1] - '0') * 10 + (second[2] - '0');
    if (status_ < 100 || status_ > 599) {
        fail("status code out of range");
        return false;
    }
    if (third && has_control(*third)) {
        fail("control character in reason phrase");
        return false;
    }
    http_1_0_ = first == "HTTP/1.0";
    current_.set_status_line(status_, std::string(third.value_or(std::string_view())), std::string(first));
    return true;
}

// The next line without its line end, or nothing while its LF has not come. A line longer
// than the limit fails with the reason as soon as that is known, so the verdict does not
// depend on how the input was cut; a CR at the end of a waiting line may be the first half
// of its line end. A request's line must end in CR LF.
std::optional<std::string_view> parser::take_line(std::size_t limit, const char* too_long, const char* bare_lf) {
    std::size_t lf = find_line_end();
    if (lf == npos) {
        if (input_.size() > limit && !(input_.size() == limit + 1 && input_.back() == '\r')) fail(too_long);
        return std::nullopt;
    }
    const bool crlf = lf > 0 && input_[lf - 1] == '\r';
    std::string_view line = drop_cr(input_.substr(0, lf));
    consume(lf + 1);
    // The length first: a piece of a long line fails so before its LF comes.
    if (line.size() > limit) {
        fail(too_long);
        return std::nullopt;
    }
    if (strict_line_ends() && !crlf) {
        fail(bare_lf);
        return std::nullopt;
    }
    return line;
}

bool parser::has_bare_cr(std::string_view line, const char* reason) {
    if (line.find('\r') == npos) return false;
    fail(reason);
    return true;
}

bool parser::do_headers() {
    auto line = take_line(limits_.max_header_bytes, "header block exceeds max_header_bytes", bare_lf_in_head);
    if (!line || has_bare_cr(*line)) return false;
    if (line->empty()) {
        // RFC 9112 3.2: an HTTP/1.1 request names its host.
        if (mode_ == mode::request && !http_1_0_ && !host_seen_) {
            fail("missing Host field");
            return false;
        }
        return begin_body();
    }
    header_bytes_ += line->size() + 2;
    if (header_bytes_ > limits_.max_header_bytes) {
        fail("header block exceeds max_header_bytes");
        return false;
    }
    if (first_header_line_ && (line->front() == ' ' || line->front() == '\t')) {
        fail("obsolete line folding is not supported");
        return false;
    }
    first_header_line_ = false;
    return add_field(*line);
}

// One field line of the head or the trailers, split at its colon.
bool parser::add_field(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == npos || colon == 0) {
        fail("header line has no name");
        return false;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!is_token(name)) {
        fail("invalid header field name");
        return false;
    }
    value = trim(value);
    if (has_control(value)) {
        fail("control character in header field value");
        return false;
    }
    if (mode_ == mode::request && is_host(name)) {
        // Two Host fields name two hosts: which one a proxy in front used is unknown.
        if (host_seen_) {
            fail("more than one Host field");
            return false;
        }
        if (!is_host_value(value)) {
            fail("invalid Host field");
            return false;
        }
        host_seen_ = true;
    }
    current_.append_field(name, std::string(value));
    return true;
}

bool parser::begin_body() {
    if (mode_ == mode::response && status_ >= 100 && status_ < 200 && status_ != 101) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows, and the
        // owner sees only that.
        reset_message();
        return true;
    }
    first_header_line_ = true;
    on_headers_.emit(current_);

    auto coding = current_.field("transfer-encoding");
    auto length = current_.field("content-length");
    if (mode_ == mode::response && (expect_no_body || status_ == 204 || status_ == 304 || status_ == 101)) {
        emit_current();
        return true;
    }
    if (coding) {
        // A message framed two ways could be read one way by a proxy in front and the other
        // way here (RFC 9112 6.1, 6.3); HTTP/1.0 has no transfer codings at all, in either
        // direction, so its framing is faulty.
        if (length) {
            fail("Transfer-Encoding and Content-Length together");
            return false;
        }
        if (http_1_0_) {
            fail(mode_ == mode::request ? "Transfer-Encoding in an HTTP/1.0 request"
                                        : "Transfer-Encoding in an HTTP/1.0 response");
            return false;
        }
        // Only the chunked coding alone: any other coding would reach the body's reader as
        // if it were the content.
        std::string value = detail::to_lower(*coding);
        if (trim(value) != "chunked") {
            fail("unsupported Transfer-Encoding");
            return false;
        }
        chunk_state_ = chunk_phase::size_line;
        body_total_ = 0;
        state_ = phase::body_chunked;
        return true;
    }
    if (length) return begin_content_length(*length);
    if (mode_ == mode::request) {
        emit_current();
        return true;
    }
    body_total_ = 0;
    state_ = phase::body_until_close;
    return true;
}

bool parser::begin_content_length(std::string_view value) {
    std::size_t comma = value.find(',');
    std::string_view first = trim(value.substr(0, comma));
    if (comma != npos) {
        // The field was repeated: every copy must say the same.
        std::string_view rest = value;
        for (;;) {
            std::size_t end = rest.find(',');
            if (trim(rest.substr(0, end)) != first) {
                fail("conflicting Content-Length values");
                return false;
            }
            if (end == npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (first.empty()) {
        fail("empty Content-Length");
        return false;
    }
    std::size_t n = 0;
    bool overflow = false;
    for (char c : first) {
        if (c < '0' || c > '9') {
            fail("non-numeric Content-Length");
            return false;
        }
        auto digit = static_cast<std::size_t>(c - '0');
        if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) overflow = true;
        n = n * 10 + digit;
    }
    if (overflow && stream_body) {
        fail("Content-Length too large");
        return false;
    }
    if (overflow || (!stream_body && n > body_limit_)) {
        fail("Content-Length exceeds max_body_bytes");
        return false;
    }
    if (first.size() != value.size()) current_.set_field("content-length", std::string(first));
    content_length_ = n;
    body_received_ = 0;
    if (n == 0) {
        emit_current();
        return true;
    }
    state_ = phase::body_length;
    return true;
}

void parser::take_body(std::size_t n) {
    if (n == 0) return;
    std::string_view piece = input_.substr(0, n);
    if (stream_body) {
        on_body_.emit(std::as_bytes(std::span<const char>(piece.data(), piece.size())));
    } else {
        // Room for the whole announced body once its first bytes come (never for a body that
        // is refused unread): growing a large one by doubling would copy it again and again.
        if (body_.empty() && state_ == phase::body_length) ze::core::containers::reserve_large(body_, content_length_);
        body_.append(piece);
    }
    consume(n);
}

bool parser::do_body_chunked() {
    for (;;) {
        switch (chunk_state_) {
            case chunk_phase::size_line:
                if (!do_chunk_size_line()) return false;
                break;
            case chunk_phase::data: {
                std::size_t n = std::min(input_.size(), chunk_remaining_);
                take_body(n);
                chunk_remaining_ -= n;
                if (chunk_remaining_ > 0) return false;
                chunk_state_ = chunk_phase::data_end;
                break;
            }
            case chunk_phase::data_end:
                // The data must be followed by its line end and nothing else.
                if (input_.empty()) return false;
                if (input_[0] == '\r') {
                    if (input_.size() < 2) return false;
                    if (input_[1] != '\n') {
                        fail("invalid chunk size");
                        return false;
                    }
                    consume(2);
                } else if (input_[0] == '\n') {
                    if (strict_line_ends()) {
                        fail("bare LF after chunk data");
                        return false;
                    }
                    consume(1);
                } else {
                    fail("invalid chunk size");
                    return false;
                }
                chunk_state_ = chunk_phase::size_line;
                break;
            case chunk_phase::trailers:
                if (!do_trailer_line()) return false;
                if (state_ != phase::body_chunked) return true;  // the message is complete
                break;
        }
    }
}

bool parser::do_chunk_size_line() {
    auto line = take_line(limits_.max_start_line, "chunk size line exceeds max_start_line", "bare LF in chunk size line");
    if (!line || has_bare_cr(*line, "bare CR in chunk size line")) return false;
    // Exactly the size and its extensions, in both directions: a proxy between the two ends
    // that frames the body by another reading of the line would pass a message hidden in it.
    const std::size_t digits = std::min(line->find_first_not_of("0123456789abcdefABCDEF"), line->size());
    const std::string_view size_text = line->substr(0, digits);
    if (size_text.empty()) {
        fail(line->empty() || line->front() == ';' ? "missing chunk size" : "invalid chunk size");
        return false;
    }
    if (!is_chunk_extension(line->substr(digits))) {
        fail("invalid chunk extension");
        return false;
    }
    if (size_text.size() > 16) {  // more than 64 bits
        fail("invalid chunk size");
        return false;
    }
    std::size_t size = 0;
    for (char c : size_text) {
        int digit = hex_value(c);
        if (digit < 0) {
            fail("invalid chunk size");
            return false;
        }
        size = size << 4 | static_cast<std::size_t>(digit);
    }
    if (!stream_body && size > body_limit_ - body_total_) {
        fail("chunked body exceeds max_body_bytes");
        return false;
    }
    body_total_ = size > std::numeric_limits<std::size_t>::max() - body_total_ ? std::numeric_limits<std::size_t>::max()
                                                                               : body_total_ + size;
    chunk_remaining_ = size;
    if (size != 0) {
        chunk_state_ = chunk_phase::data;
    } else {
        chunk_state_ = chunk_phase::trailers;
        header_bytes_ = 0;
    }
    return true;
}

bool parser::do_trailer_line() {
    auto line = take_line(limits_.max_header_bytes, "trailer section exceeds max_header_bytes", bare_lf_in_head);
    if (!line || has_bare_cr(*line)) return false;
    if (line->empty()) {
        if (!stream_body) {
            current_.remove_field("transfer-encoding");
            current_.set_field("content-length", std::to_string(body_.size()));
        }
        emit_current();
        return true;
    }
    header_bytes_ += line->size() + 2;
    if (header_bytes_ > limits_.max_header_bytes) {
        fail("trailer section exceeds max_header_bytes");
        return false;
    }
    return add_field(*line);
}

void parser::reset_message() {
    current_ = message();
    body_.clear();
    state_ = phase::start_line;
    first_header_line_ = true;
    http_1_0_ = false;
    host_seen_ = false;
    header_bytes_ = 0;
    chunk_state_ = chunk_phase::size_line;
    chunk_remaining_ = 0;
    body_total_ = 0;
    status_ = 0;
    content_length_ = 0;
    body_received_ = 0;
    body_limit_ = limits_.max_body_bytes;
}

void parser::emit_current() {
    if (!body_.empty()) current_.set_body(std::move(body_));
    message done(std::move(current_));
    expect_no_body = false;
    reset_message();
    on_message_.emit(done);
}

}  // namespace ze::networking::protocol::http
