#pragma once
// An HTTP parser with every event written down as one line of text, so tests can compare
// what two ways of feeding the same bytes produced. Body pieces are joined, since how the
// body is cut depends on how the input was.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/protocol/http/parser.hpp"

namespace ze::test {

namespace http = ze::networking::protocol::http;

// The start line, the fields in name order and the body of a message.
inline std::string describe(const http::message& m) {
    std::string out = m.start_line();
    for (const auto& [key, value] : m) {
        if (key == http::message::start_line_key || key == http::message::body_key) continue;
        if (auto* text = std::get_if<std::string>(&value.base())) out += " | " + key + ": " + *text;
    }
    if (std::string body = m.body(); !body.empty()) out += " | body " + body;
    return out;
}

struct http_parser_log {
    http::parser parser;
    std::vector<std::string> events;
    bool pause_after_message = false;
    bool paused = false;

    http_parser_log(http::parser::mode kind, http::parse_limits limits = {}) : parser(kind, limits) {
        parser.on_headers() += [this](const http::message& m) { events.push_back("headers " + describe(m)); };
        parser.on_message() += [this](const http::message& m) {
            events.push_back("message " + describe(m));
            if (pause_after_message) {
                parser.pause();
                paused = true;
            }
        };
        parser.on_error() += [this](const std::string& reason) { events.push_back("error " + reason); };
        parser.on_body() += [this](std::span<const std::byte> bytes) {
            std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!events.empty() && events.back().starts_with("body ")) events.back().append(piece);
            else events.push_back("body " + std::string(piece));
        };
    }

    void feed(std::string_view bytes) {
        parser.feed(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
    }

    // Lets every message that waits behind a pause through, as a server does once it answered.
    void drain() {
        while (paused) {
            paused = false;
            parser.resume();
        }
    }

    std::string text() const {
        std::string out;
        for (const auto& e : events) out += e + "\n";
        return out;
    }
};

}  // namespace ze::test
