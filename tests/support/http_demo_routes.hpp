/*
 * Registers one request handler that splits the start line into method and target, picks the first
 * matching branch, fills a single message and sends it at the end. The handler captures nothing
 * and keeps no state between requests.
 */
#pragma once
// The small HTTP service that the server's tests and benchmark run: GET or HEAD / answers
// "hello, world\n", /bytes/N N bytes, /status/C status C with the body "x"; POST or PUT
// /echo returns the request body. Anything else is 404.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "networking/protocol/http/server.hpp"

namespace ze::test {

inline void add_demo_routes(networking::protocol::http::server& server) {
    namespace http = networking::protocol::http;
    server.on_request() += [](const http::message& request, const http::response_writer& writer) {
        const auto parts = request.split_start_line();
        const std::string method = parts.empty() ? std::string() : parts[0];
        // A view into `parts`, so `parts` has to outlive every use of it; a start line with fewer
        // than two parts leaves it empty, which ends in the 404 branch.
        const std::string_view target = parts.size() > 1 ? std::string_view(parts[1]) : std::string_view();
        const bool get = method == "GET" || method == "HEAD";
        // True only when everything after the prefix is one decimal number that fits: "/bytes/12"
        // gives 12, while "/bytes/", "/bytes/12x" and an overflowing number fail.
        const auto number_after = [&](std::string_view prefix, std::size_t& value) {
            if (!target.starts_with(prefix)) return false;
            const auto digits = target.substr(prefix.size());
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            return error == std::errc{} && end == digits.data() + digits.size();
        };
        std::size_t number = 0;
        http::message answer;
        if (get && target == "/") {
            answer = http::message::response(200, {{"content-type", "text/plain"}});
            answer.set_body("hello, world\n");
        } else if (get && number_after("/bytes/", number) && number <= (std::size_t{1} << 30)) {
            answer = http::message::response(200, {{"content-type", "application/octet-stream"}});
            // The whole body is built in memory, hence the bound above: 1073741824 bytes are still
            // served, one more gets 404.
            answer.set_body(std::string(number, 'x'));
        } else if (get && number_after("/status/", number) && number >= 100 && number <= 999) {
            // The range check keeps the cast to int lossless; 99 and 1000 fall through to 404.
            answer = http::message::response(static_cast<int>(number));
            answer.set_body("x");
        } else if ((method == "POST" || method == "PUT") && target == "/echo") {
            answer = http::message::response(200, {{"content-type", "application/octet-stream"}});
            answer.set_body(request.body());
        } else {
            answer = http::message::response(404, {{"content-type", "text/plain"}});
            answer.set_body("not found\n");
        }
        writer.send(std::move(answer));
    };
}

}  // namespace ze::test
