// One exchange: the URL and field checks, the proxy choice, the request message, and
// the connection attempts over the addresses of the host.
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "networking/core/resolver.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "networking/protocol/tcp/client.hpp"
#include "networking/protocol/tls/client.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/web/exchange_state.hpp"
#include "ze/pm/web/https.hpp"

namespace ze::pm::web {

namespace http = networking::protocol::http;
namespace tls = networking::protocol::tls;
using core::log::journal;
using core::log::journal_level;

namespace {

// The proxy URL for this request, or an empty text for a direct connection.
std::string chosen_proxy(const http::detail::url_parts& url, bool https) {
    const std::string bypass = client::environment("no_proxy", client::environment("NO_PROXY", ""));
    if (detail::bypasses_proxy(http::detail::to_lower(url.host), bypass)) return {};
    std::string proxy = https ? client::environment("https_proxy", client::environment("HTTPS_PROXY", ""))
                              : client::environment("http_proxy", "");
    if (proxy.empty()) proxy = client::environment("all_proxy", client::environment("ALL_PROXY", ""));
    if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

// A field that would end its line early, or end the head, splits the request.
bool breaks_lines(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The addresses of the host in the resolver's order without repeats, or none when the
// name resolves to nothing.
std::vector<networking::core::socket_address> candidates(const std::string& host, std::uint16_t port) {
    std::vector<networking::core::socket_address> result;
    for (auto& address : networking::core::resolver::impl::posix::resolve(host, port, false)) {
        const bool seen = std::any_of(result.begin(), result.end(),
                                      [&](const auto& known) { return known.address == address.address; });
        if (!seen) result.push_back(std::move(address));
    }
    return result;
}

}  // namespace

response client::exchange(const request& r, const fetch_options& options) {
    const auto url = http::detail::parse_url(r.url);
    if (!url.ok) {
        throw runtime_exception("{} is not an http:// or https:// address: {}", http::detail::without_userinfo(r.url),
                                url.error);
    }
    if ((url.scheme != "http" && url.scheme != "https") || url.host.empty())
        throw runtime_exception("{} is not an http:// or https:// address", http::detail::without_userinfo(r.url));
    for (const auto& [name, value] : r.headers) {
        if (breaks_lines(name) || breaks_lines(value))
            throw runtime_exception("The request field {} holds a line break or NUL, so it can't be sent",
                                    http::detail::to_lower(name.substr(0, name.find_first_of(std::string_view("\r\n\0", 3)))));
    }
    const bool https = url.scheme == "https";

    std::string proxy = chosen_proxy(url, https);
    if (https && !proxy.empty()) {
        static std::once_flag warned;
        std::call_once(warned, [&proxy] {
            journal::emit_if(journal_level::warn, "pelk can't reach https:// through the proxy {} yet, so it connects directly",
                             http::detail::without_userinfo(proxy));
        });
        proxy.clear();
    }
    http::detail::url_parts via = url;
    if (!proxy.empty()) {
        via = http::detail::parse_url(proxy);
        if (!via.ok) {
            throw runtime_exception("The proxy {} is not an http:// address: {}", http::detail::without_userinfo(proxy),
                                    via.error);
        }
        if (via.scheme != "http" || via.host.empty())
            throw runtime_exception("The proxy {} is not an http:// address", http::detail::without_userinfo(proxy));
    }

    http::message message;
    message.set_request_line(r.method, proxy.empty() ? url.target : url.scheme + "://" + url.authority + url.target,
                             "HTTP/1.1");
    message.set_field("host", url.authority);
    for (const auto& [name, value] : r.headers) message.set_field(http::detail::to_lower(name), value);
    if (!message.has_field("user-agent")) message.set_field("user-agent", "pelk");
    const std::string method = http::detail::to_lower(r.method);
    const bool with_body = !r.body.empty() || method == "post" || method == "put" || method == "patch";
    if (with_body) message.set_field("content-length", std::to_string(r.body.size()));
    message.set_field("connection", "close");
    // The body goes out from the request itself, behind the head.
    const std::vector<std::byte> head = message.serialize();

    attempt_target target;
    target.port = via.port;
    target.host = url.host;
    target.https = https;
    target.head = method == "head";
    // Settled once for every address, so that a trust store that can't be loaded fails
    // the exchange as it is.
    if (https) target.tls = options.tls ? options.tls : std::make_shared<const tls::client_config>(tls_config());

    std::shared_ptr<exchange_state> state;
    auto addresses = candidates(via.host, via.port);
    if (addresses.empty()) {
        // The name itself, so that the attempt reports the failure.
        target.address = via.host;
        state = attempt(r, options, head, target);
    }
    for (auto& address : addresses) {
        target.address = address.address;
        target.resolved = std::move(address);
        state = attempt(r, options, head, target);
        if (state->connected) break;
    }
    // The address as messages show it: its user information may hold a password.
    const std::string shown = http::detail::without_userinfo(r.url);
    if (!state->error.empty()) throw runtime_exception("Couldn't reach {}: {}", shown, state->error);
    if (!state->have_answer) throw runtime_exception("Couldn't reach {}: no answer", shown);
    response answer;
    answer.status = state->answer.status_code();
    answer.url = r.url;
    answer.head = std::move(state->answer);
    answer.body = std::move(state->body);
    return answer;
}

std::shared_ptr<client::exchange_state> client::attempt(const request& r, const fetch_options& options,
                                                        std::span<const std::byte> head_bytes,
                                                        const attempt_target& target) {
    // The caller waits for the answer anyway, so the attempt's loop runs on its thread: no
    // thread to start and join, and no hand-over to another core for each event. A fetch
    // made from inside a callback (a nested one) drives a loop of its own the same way.
    auto loop = std::make_shared<core::io::event_loop>();
    auto state = std::make_shared<exchange_state>(loop, r.sink, options.max_answer_bytes, target.head);
    state->outgoing_head = head_bytes;
    state->outgoing_body = r.body;
    try {
        std::shared_ptr<networking::protocol::tcp::client> plain;
        if (target.https) {
            state->stream = https_stream(state->loop, target.host, *target.tls);
        } else {
            plain = networking::protocol::tcp::client::create(state->loop);
            state->stream = plain;
        }
        std::weak_ptr<exchange_state> weak = state;
        auto& stream = *state->stream;
        stream.on_connect() += [weak] {
            auto s = weak.lock();
            if (!s || s->finished) return;
            s->connected = true;
            if (s->connect_timer != 0) s->loop->clear_timeout(s->connect_timer);
            s->connect_timer = 0;
            s->write_more();
        };
        stream.on_drain() += [weak] {
            if (auto s = weak.lock()) s->write_more();
        };
        stream.on_data() += [weak](const std::vector<std::byte>& bytes) {
            auto s = weak.lock();
            if (!s) return;
            s->last_activity = exchange_state::clock::now();
            s->receive(bytes);
        };
        stream.on_error() += [weak](const std::string& text) {
            if (auto s = weak.lock()) s->finish(text);
        };
        stream.on_close() += [weak] {
            if (auto s = weak.lock()) s->input_ended();
        };

        // The connection timer goes first: when both are due together, the failure
        // is the missing connection.
        const std::int64_t connect_within = std::min(options.idle_timeout, options.connect_timeout);
        state->connect_timer = state->loop->set_timeout(std::chrono::milliseconds(connect_within),
                                                        [weak, connect_within] {
            auto s = weak.lock();
            if (!s || s->finished) return;
            s->connect_timer = 0;
            s->finish("no connection within " + detail::duration_text(connect_within));
        });
        state->last_activity = exchange_state::clock::now();
        arm(state, options.idle_timeout, options.idle_timeout);
        // A numeric address needs no lookup, so a plain connection skips the resolver's
        // threads; a name (one that resolved to nothing) goes through them for the report.
        if (plain && target.resolved) {
            plain->connect_to({*target.resolved});
        } else {
            stream.connect(target.port, target.address);
        }
    } catch (const std::exception& e) {
        state->finish(e.what());
    }
    // Nothing else in the loop looks for an interruption: the wait for a server that is
    // slow to answer ends with it, not with the next time-out.
    using core::process::interruption;
    const int woken = interruption::active() ? interruption::wake_descriptor() : -1;
    if (woken >= 0) {
        std::weak_ptr<exchange_state> weak = state;
        loop->poller().add(woken, core::io::io_event::readable, [weak, woken](core::io::io_event) {
            auto s = weak.lock();
            if (!s) return;
            // It stays readable: once is enough.
            s->loop->poller().remove(woken);
            s->finish("interrupted");
        });
    }
    while (!state->ended) loop->run_once();
    if (woken >= 0) loop->poller().remove(woken);
    interruption::check();
    return state;
}

void client::arm(const std::shared_ptr<exchange_state>& state, std::int64_t delay, std::int64_t idle_timeout) {
    std::weak_ptr<exchange_state> weak = state;
    state->idle_timer = state->loop->set_timeout(std::chrono::milliseconds(delay), [weak, idle_timeout] {
        auto s = weak.lock();
        if (!s || s->finished) return;
        s->idle_timer = 0;
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(exchange_state::clock::now() -
                                                                                 s->last_activity).count();
        if (idle < idle_timeout) arm(s, idle_timeout - idle, idle_timeout);
        else s->finish("no answer for " + detail::duration_text(idle_timeout));
    });
}

}  // namespace ze::pm::web
