/*
 * Turns accepted byte streams into parsed requests and sends back serialized answers. adopt ties a
 * stream's events to a parser; a finished message pauses that parser and passes through
 * begin_request and answer_request to the handlers, whose answer returns through
 * response_writer::send to complete and is queued by write_answer. When write_outgoing has flushed
 * the queue, answered either resumes the parser or waits for the peer to close, so one request at
 * a time is open on a connection. Event and timer callbacks hold weak pointers, which is why the
 * server must itself be owned by a shared_ptr.
 */
#include "networking/protocol/http/server.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "networking/protocol/tcp/server.hpp"

namespace ze::networking::protocol::http {

namespace {

// Answers that never carry a body, whatever was set (RFC 9110 6.4.1).
bool has_no_body(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// Lowercases the whole value so that callers can look for a token by substring: "keep-alive,
// CLOSE" contains "close" afterwards. An absent field gives an empty string, in which no token is
// found.
std::string lower_field(const message& m, std::string_view name) {
    auto value = m.field(name);
    return value ? detail::to_lower(*value) : std::string();
}

// The stream copies what the kernel doesn't take at once: given a large body a piece at a
// time, it holds one piece at most instead of a copy of the whole.
constexpr std::size_t answer_piece = 1 << 20;

// Formatting the date is a measurable share of a small answer: it changes once a second.
const std::string& current_date() {
    // Kept for each thread, so servers on different loop threads never write the same string. The
    // -1 makes the first call on a thread format a date.
    thread_local long cached_second = -1;
    thread_local std::string cached;
    const long now = static_cast<long>(std::time(nullptr));
    if (now != cached_second) {
        cached = http_date(now);
        cached_second = now;
    }
    return cached;
}

// What the answer needs of a request: its start line and fields. Its body, which may be
// large, is read by the handler where the parser left it.
message head_of(const message& request) {
    message head;
    request.property_each([&](const std::string& key, const ze::core::containers::variant& value) {
        if (key == message::body_key || key == message::body_alias) return;
        head.property_set(key, value);
    });
    return head;
}

// The connection now awaits the answer to this request.
void take_request(http_connection& connection, const message& request) {
    connection.request = head_of(request);
    const auto parts = request.split_start_line();
    // A start line that isn't three parts ending in an HTTP/ version counts as HTTP/1.1. "GET /
    // HTTP/1.0" keeps HTTP/1.0, which goes into the answer's status line and makes
    // decide_persistence stricter.
    connection.version = parts.size() == 3 && parts[2].rfind("HTTP/", 0) == 0 ? parts[2] : "HTTP/1.1";
    connection.is_head = !parts.empty() && detail::to_lower(parts[0]) == "head";
    // Both flags are set anew for each request: on a kept connection responded is still true from
    // the previous answer, and complete would treat the next one as a second answer.
    connection.awaiting_response = true;
    connection.responded = false;
}

}  // namespace

std::string http_date(long seconds) {
    // Fixed English names, since strftime's day and month names follow the process locale. tm_wday
    // counts from Sunday and tm_mon from January, both starting at 0, so they index these arrays
    // directly.
    static constexpr const char* dow[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = seconds;
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    // A date with a four-digit year takes 29 characters and the terminating zero; snprintf cuts a
    // longer text off instead of writing past the end.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", dow[parts.tm_wday], parts.tm_mday,
                  mon[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

void response_writer::send(message response) const {
    if (!connection_) return;
    // The writer keeps the connection alive but reaches the server only weakly, so a handler may
    // store it and answer on a later turn; complete then decides whether that answer is still
    // acceptable.
    if (auto owner = connection_->owner.lock()) owner->complete(connection_, std::move(response));
}

server::server(std::shared_ptr<ze::core::io::event_loop> loop) : loop(std::move(loop)) {}

server::~server() = default;

void server::listen(std::uint16_t port, std::string host) {
    auto listener = tcp::server::create(loop);
    listener->reuse_port = reuse_port;
    // The events are connected before the bind, because success or failure is reported before
    // listen returns and a later subscription would miss it.
    serve(listener, stream_wrapper);
    listener->listen(port, std::move(host));
}

void server::serve(std::shared_ptr<networking::core::stream_listener> listener, stream_wrapper_function wrap) {
    // The server owns its listeners, so their callbacks hold it weakly; a strong pointer would
    // form a cycle that keeps both alive.
    std::weak_ptr<server> weak = weak_from_this();
    listener->on_listening() += [weak] {
        if (auto self = weak.lock()) self->listening_event_.emit();
    };
    listener->on_error() += [weak](const std::string& text) {
        if (auto self = weak.lock()) self->error_event_.emit(text);
    };
    listener->on_accept() += [weak, wrap = std::move(wrap)](stream_pointer stream) {
        if (auto self = weak.lock()) self->adopt(std::move(stream), wrap);
    };
    listeners.push_back(std::move(listener));
}

const networking::core::socket_address& server::address() const {
    // Static because a reference is returned, and without a listener there is no other object for
    // it to refer to.
    static const networking::core::socket_address none{{}, 0, 0};
    return listeners.empty() ? none : listeners.front()->address();
}

void server::adopt(stream_pointer stream, const stream_wrapper_function& wrap) {
    if (wrap) stream = wrap(std::move(stream));
    // A wrapper can turn a stream away by returning null; no connection is made for it.
    if (!stream) return;
    auto connection = std::make_shared<http_connection>();
    connection->stream = stream;
    connection->owner = weak_from_this();
    connection->loop = loop;
    connection->parser = std::make_unique<http::parser>(parser::mode::request, limits);
    connection->handler_timeout = handler_timeout;

    // The connection owns the parser and the stream whose handlers are added below. Capturing it
    // strongly in them would keep it alive after forget has dropped it from the list.
    std::weak_ptr<server> weak_server = weak_from_this();
    std::weak_ptr<http_connection> weak = connection;
    auto& p = *connection->parser;
    p.on_headers() += [weak_server, weak](const message& head) {
        auto self = weak_server.lock();
        auto c = weak.lock();
        if (!self || !c) return;
        // The head is in: the idle limit is met; the handler's limit starts with the body's end.
        self->clear_timer(*c);
        if (!self->head_check) return;
        head_verdict verdict = self->head_check(head);
        if (verdict.refusal) {
            self->refuse_head(c, head, std::move(*verdict.refusal));
        } else {
            // A verdict's body_limit starts at 0, so a check that admits uploads has to set it.
            // Without a head_check this point isn't reached and the parser keeps the limits it was
            // built with.
            c->parser->limit_body(verdict.body_limit);
        }
    };
    p.on_message() += [weak_server, weak](const message& request) {
        auto self = weak_server.lock();
        auto c = weak.lock();
        // A request the head check refused, which had no body to wait for, is answered.
        if (!self || !c || c->refused) return;
        // Paused before any handler runs: requests pipelined behind this one wait until answered
        // resumes the parser, which keeps the answers in request order.
        c->parser->pause();
        self->begin_request(c, request);
    };
    p.on_error() += [weak_server, weak](const std::string& reason) {
        auto self = weak_server.lock();
        auto c = weak.lock();
        if (self && c) self->refuse(c, reason);
    };
    // Bytes are fed to a paused parser as well, which holds them and reports an error when too
    // many wait. After a refusal or a parse failure they are dropped.
    stream->on_data() += [weak](const std::vector<std::byte>& bytes) {
        auto c = weak.lock();
        if (c && !c->refused && !c->parser->failed()) c->parser->feed(bytes);
    };
    stream->on_end() += [weak] {
        if (auto c = weak.lock()) c->parser->end_of_input();
    };
    stream->on_drain() += [weak_server, weak] {
        auto self = weak_server.lock();
        auto c = weak.lock();
        if (!self || !c || !c->waiting_for_drain) return;
        // Still not flushed: the flag stays set and the next drain carries on, so a large answer
        // may take many rounds before answered runs.
        if (!self->write_outgoing(*c)) return;
        c->waiting_for_drain = false;
        self->answered(c);
    };
    if (wrap) {
        stream->on_error() += [weak_server](const std::string& text) {
            if (auto self = weak_server.lock()) self->error_event_.emit(text);
        };
    }
    stream->on_close() += [weak_server, weak] {
        auto self = weak_server.lock();
        auto c = weak.lock();
        if (!self || !c) return;
        self->clear_timer(*c);
        self->forget(c);
    };
    // The list's reference keeps the connection alive after this method returns; the timer started
    // next limits the wait for the first request head.
    connections.push_back(connection);
    close_after_timeout(connection);
}

void server::begin_request(const std::shared_ptr<http_connection>& connection, const message& request) {
    // Both fields are required: a request with Upgrade alone goes the ordinary way. "Connection:
    // keep-alive, Upgrade" passes, since the lowercased list is searched for the word.
    if (!upgrade_handlers.empty() && request.has_field("upgrade") &&
        lower_field(request, "connection").find("upgrade") != std::string::npos) {
        // The parser sets aside the bytes that followed the head only once its event has
        // returned: the handlers are asked on the next turn, with all of them.
        std::weak_ptr<server> weak_server = weak_from_this();
        std::weak_ptr<http_connection> weak = connection;
        // The request is captured by value, because the lambda runs after the event that supplied
        // the reference has returned. If no handler takes the stream, the request is answered like
        // any other.
        loop->defer([weak_server, weak, request] {
            auto self = weak_server.lock();
            auto c = weak.lock();
            if (self && c && !self->hand_over(c, request)) self->answer_request(c, request);
        });
        return;
    }
    answer_request(connection, request);
}

void server::answer_request(const std::shared_ptr<http_connection>& connection, const message& request) {
    // Must come before the handlers run: one may answer at once, and complete accepts an answer
    // only while awaiting_response is set.
    take_request(*connection, request);

    clear_timer(*connection);
    std::weak_ptr<server> weak_server = weak_from_this();
    std::weak_ptr<http_connection> weak = connection;
    // Started before the handlers are called, so that an immediate answer clears it in complete.
    // Started afterwards, it would replace the timer that answered had already set.
    connection->timer = loop->set_timeout(connection->handler_timeout, [weak_server, weak] {
        auto self = weak_server.lock();
        auto c = weak.lock();
        if (!self || !c) return;
        // This timer has fired, so its id is forgotten before anything below can lead to
        // clear_timer.
        c->timer = 0;
        if (c->responded) return;
        self->error_event_.emit("handler did not respond within the timeout");
        c->stream->destroy();
    });
    request_event_.emit(request, response_writer(connection));
}

bool server::hand_over(const std::shared_ptr<http_connection>& connection, const message& request) {
    // These are the bytes received behind the head. A handler gets them as a span and must copy
    // what it needs after returning, since the parser goes away with the connection.
    const auto rest = connection->parser->buffered();
    for (const auto& handler : upgrade_handlers) {
        if (!handler(request, connection->stream, rest)) continue;
        clear_timer(*connection);
        // With the list's reference gone the connection is freed, and the stream handlers set up
        // in adopt find their weak pointers empty: later data no longer reaches the parser.
        forget(connection);
        return true;
    }
    return false;
}

void server::complete(const std::shared_ptr<http_connection>& connection, message response) {
    // A 400 may have been written while a handler was still working, for example when too many
    // bytes were pipelined. Its late answer is dropped without an error.
    if (connection->refused) return;
    if (!connection->awaiting_response || connection->responded) {
        error_event_.emit("response_writer::send called twice or after teardown");
        connection->stream->destroy();
        return;
    }
    connection->awaiting_response = false;
    connection->responded = true;
    clear_timer(*connection);

    const auto parts = response.split_start_line();
    // Fewer than two parts hold no status, and a third part starting with HTTP/ marks a request
    // line such as "GET / HTTP/1.1". In both cases no status was set, and the answer becomes a
    // 200.
    if (parts.size() < 2 || (parts.size() == 3 && parts[2].rfind("HTTP/", 0) == 0)) {
        response.set_status_line(200, {}, connection->version);
    } else {
        // The reason phrase may contain spaces, so it is everything after the second one: in
        // "HTTP/1.1 404 Not Found" the spaces at 8 and 12 leave "Not Found". The version is
        // replaced by the request's.
        const std::string line = response.start_line();
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        response.set_status_line(response.status_code(),
                                 second == std::string::npos ? std::string() : line.substr(second + 1),
                                 connection->version);
    }
    const int code = response.status_code();
    if (has_no_body(code)) {
        // No length is made up for these answers; a 304 keeps the length of the resource.
        if (code != 304) {
            response.remove_field("content-length");
            response.remove_field("transfer-encoding");
        }
    } else if (!response.has_field("transfer-encoding") && !response.has_field("content-length")) {
        response.set_field("content-length", std::to_string(response.body_size()));
    }
    if (!response.has_field("date")) response.set_field("date", current_date());
    if (!response.has_field("server")) response.set_field("server", "ze-networking/0");
    // Decided before the connection field is overwritten below, because the handler's own value
    // counts in the decision.
    const bool keep = decide_persistence(*connection, response, connection->version);
    response.set_field("connection", keep ? "keep-alive" : "close");
    if (connection->is_head || has_no_body(code)) {
        // The length is taken before the body is dropped and put back afterwards, so a HEAD answer
        // for 10 bytes still says Content-Length: 10.
        auto length = response.field("content-length");
        response.set_body({});
        if (length) response.set_field("content-length", std::move(*length));
    }

    // Must be set before write_answer, since write_outgoing reads it to decide whether to end the
    // stream.
    connection->keep_alive = keep;
    std::string head = response.serialize_head();
    std::string body = response.take_body();
    if (has_no_body(code)) body.clear();
    write_answer(connection, std::move(head), std::move(body));
}

void server::write_answer(const std::shared_ptr<http_connection>& connection, std::string head, std::string body) {
    if (body.size() <= answer_piece) {
        // One write: a second small one would wait for the peer's acknowledgement of the first.
        head += body;
        body.clear();
    }
    connection->outgoing.push_back(std::move(head));
    if (!body.empty()) connection->outgoing.push_back(std::move(body));
    // A refusal that follows an answer still going out waits its turn on on_drain.
    if (connection->waiting_for_drain) return;
    if (write_outgoing(*connection)) {
        answered(connection);
    } else {
        connection->waiting_for_drain = true;
    }
}

bool server::write_outgoing(http_connection& connection) {
    auto& pieces = connection.outgoing;
    // The queue may be empty on entry: when the last write wasn't flushed, the next drain comes
    // here with nothing left to send and only the end of the stream to settle.
    while (!pieces.empty()) {
        const std::string& front = pieces.front();
        const std::size_t size = std::min(answer_piece, front.size() - connection.outgoing_sent);
        const bool flushed = connection.stream->write(
            std::as_bytes(std::span<const char>(front.data() + connection.outgoing_sent, size)));
        // Counted even when write returned false, because the stream has kept what the kernel
        // didn't take; sending the slice again would duplicate it. A piece of 2.5 MiB goes out as
        // 1, 1 and 0.5 MiB.
        connection.outgoing_sent += size;
        if (connection.outgoing_sent == front.size()) {
            pieces.pop_front();
            connection.outgoing_sent = 0;
        }
        // The rest goes out once the stream has drained; a failed stream is closing.
        if (!flushed) return false;
    }
    if (!connection.keep_alive) connection.stream->end();
    return true;
}

void server::answered(const std::shared_ptr<http_connection>& connection) {
    // Both the next request and the peer's close are waited for with the same limit.
    close_after_timeout(connection);
    if (!connection->keep_alive || connection->refused) return;
    std::weak_ptr<http_connection> weak = connection;
    // A handler that answers at once brings control here from inside the parser's on_message
    // event. Resuming on a later turn avoids entering the parser again and nesting deeper with
    // each pipelined request.
    loop->defer([weak] {
        if (auto c = weak.lock()) c->parser->resume();
    });
}

bool server::decide_persistence(const http_connection& connection, const message& response,
                                const std::string& version) const {
    const std::string req = lower_field(connection.request, "connection");
    const std::string resp = lower_field(response, "connection");
    // A close from either side wins over keep-alive in the same list. HTTP/1.1 otherwise stays
    // open, while HTTP/1.0 needs keep-alive from both the request and the handler's answer.
    if (req.find("close") != std::string::npos) return false;
    if (resp.find("close") != std::string::npos) return false;
    if (version == "HTTP/1.0") {
        return req.find("keep-alive") != std::string::npos && resp.find("keep-alive") != std::string::npos;
    }
    return true;
}

void server::refuse(const std::shared_ptr<http_connection>& connection, const std::string& reason) {
    if (connection->refused) return;
    // Set before writing: refused stops later input and answers, and keep_alive makes
    // write_outgoing end the stream after the last queued piece. The 400 bypasses complete, which
    // rejects an answer when no request is open.
    connection->refused = true;
    connection->keep_alive = false;
    auto answer = message::response(400, {{"content-type", "text/plain"}, {"connection", "close"}});
    answer.set_body("Bad Request: " + reason);
    clear_timer(*connection);
    std::string head = answer.serialize_head();
    write_answer(connection, std::move(head), answer.take_body());
}

void server::refuse_head(const std::shared_ptr<http_connection>& connection, const message& head, message answer) {
    connection->parser->pause();
    // Makes the refused request the current one, so that complete accepts the answer and knows its
    // version and whether it was a HEAD.
    take_request(*connection, head);
    // The unread body would be taken for the next request.
    answer.set_field("connection", "close");
    complete(connection, std::move(answer));
    // Set only now, because complete ignores answers on a refused connection. From here on,
    // on_data drops the body and on_message ignores the request.
    connection->refused = true;
}

void server::close_after_timeout(const std::shared_ptr<http_connection>& connection) {
    clear_timer(*connection);
    std::weak_ptr<http_connection> weak = connection;
    connection->timer = loop->set_timeout(connection->handler_timeout, [weak] {
        if (auto c = weak.lock()) {
            c->timer = 0;
            c->stream->destroy();
        }
    });
}

void server::clear_timer(http_connection& connection) {
    // The id becomes 0 in the same step, so clearing again does nothing and an old id is never
    // cancelled twice.
    if (connection.timer != 0) loop->clear_timeout(std::exchange(connection.timer, 0));
}

void server::forget(const std::shared_ptr<http_connection>& connection) {
    // The argument must not refer to an element of this list, which is being removed; callers pass
    // a pointer they hold themselves. A connection no longer listed is ignored.
    std::erase(connections, connection);
}

}  // namespace ze::networking::protocol::http
