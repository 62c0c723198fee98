#pragma once
// Base64 in the standard alphabet with "=" padding. The decoder is lenient about layout
// (white space anywhere, padding optional) and strict about characters.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ze::core::serialization {

// The decoder's value-or-error: the bytes, or a text that begins "base64: ". Shaped like
// std::expected, which this compiler's library does not have yet.
class base64_result {
public:
    base64_result(std::vector<std::byte> bytes) : state_(std::move(bytes)) {}
    static base64_result failure(std::string error) { return base64_result(std::move(error)); }

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // The bytes; only when has_value().
    std::vector<std::byte>& value() & { return std::get<0>(state_); }
    const std::vector<std::byte>& value() const& { return std::get<0>(state_); }
    std::vector<std::byte>&& value() && { return std::get<0>(std::move(state_)); }
    std::vector<std::byte>& operator*() & { return value(); }
    const std::vector<std::byte>& operator*() const& { return value(); }
    std::vector<std::byte>* operator->() { return &value(); }
    const std::vector<std::byte>* operator->() const { return &value(); }

    // The error text; only when !has_value().
    const std::string& error() const& { return std::get<1>(state_); }

private:
    explicit base64_result(std::string error) : state_(std::in_place_index<1>, std::move(error)) {}
    std::variant<std::vector<std::byte>, std::string> state_;
};

// Never fails; no line breaks; empty input gives empty text.
std::string base64_encode(std::span<const std::byte> bytes);

// Skips space, TAB, LF and CR anywhere; accepts any amount of padding, or none; drops
// leftover bits at the end unchecked.
base64_result base64_decode(std::string_view text);

}  // namespace ze::core::serialization
