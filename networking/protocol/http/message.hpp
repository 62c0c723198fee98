#pragma once
// One HTTP/1.x request or response: a property map holding the start line, the body and
// every header field under its lower-case name. Repeated fields are joined with a comma,
// except set-cookie, whose values are joined by a newline so that each keeps its own line
// on the wire.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/containers/object.hpp"

namespace ze::networking::protocol::http {

class message : public ze::core::containers::object {
public:
    static const std::string start_line_key;    // "header"
    static const std::string body_key;          // "body"
    static const std::string start_line_alias;  // ":start-line", read before start_line_key
    static const std::string body_alias;        // ":body", read before body_key
    static const std::string set_cookie_key;    // "set-cookie"

    message() = default;

    // "METHOD target version".
    void set_request_line(std::string method, std::string target, std::string version);
    // "version code reason"; an empty reason becomes the standard phrase of the code.
    void set_status_line(int code, std::string reason, std::string version);
    // An HTTP/1.1 answer with the standard phrase and the fields in list order.
    static message response(int code, std::initializer_list<std::pair<std::string, std::string>> fields = {});

    // Field names are matched without regard to case.
    std::optional<std::string> field(std::string_view name) const;
    bool has_field(std::string_view name) const;
    void set_field(std::string_view name, std::string value);
    void append_field(std::string_view name, std::string value);
    void remove_field(std::string_view name);

    // The body is moved in and out, never copied: it may be hundreds of megabytes.
    void set_body(std::string body);
    std::string start_line() const;
    // A copy of the body.
    std::string body() const;
    // Calls fn with a view of the body, valid during the call only, without copying it.
    template <class F>
    decltype(auto) with_body(F&& fn) const {
        return property_visit(body_alias, [&](const ze::core::containers::variant* alias) {
            if (alias != nullptr) return fn(text_of(alias));
            return property_visit(body_key, [&](const ze::core::containers::variant* value) { return fn(text_of(value)); });
        });
    }
    std::size_t body_size() const {
        return with_body([](std::string_view body) { return body.size(); });
    }
    // Moves the body out, leaving the message without one.
    std::string take_body();

    // One to three parts: method, target, version or version, code, reason.
    std::vector<std::string> split_start_line() const;
    // The code of a status line; 0 for a request line or a code that is not a number.
    int status_code() const;

    // The wire form. CR, LF and NUL never reach the output inside the start line, a name or
    // a value (each is written as a space), so a value taken from outside can't add lines.
    std::vector<std::byte> serialize() const;
    // The wire form up to and including the empty line that ends the head; serialize is this
    // followed by the body (none for answers that never carry one).
    std::string serialize_head() const;

private:
    static std::string_view text_of(const ze::core::containers::variant* value) {
        const auto* text = value != nullptr ? std::get_if<std::string>(&value->base()) : nullptr;
        return text != nullptr ? std::string_view(*text) : std::string_view();
    }
    std::string string_value(const std::string& key) const;
};

namespace detail {

// The standard phrase of a status code, or an empty text.
std::string reason_phrase(int code);
std::string to_lower(std::string_view text);
// Without leading and trailing spaces and horizontal tabs.
std::string trim_ows(std::string_view text);
// How a lower-case field name is written on the wire: Content-Type, ETag.
std::string canonical_header_name(std::string_view name);

}  // namespace detail

}  // namespace ze::networking::protocol::http
