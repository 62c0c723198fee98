#pragma once
// A value-or-error result shaped like std::expected, which this compiler's library does
// not have yet in C++20 mode; swapping it for the standard one later is a using-declaration.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ze::networking::crypto {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E error) : error_(std::move(error)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// The failure of a reader whose errors are texts.
inline unexpected<std::string> fail(std::string text) { return unexpected(std::move(text)); }

template <class T, class E>
class expected {
public:
    constexpr expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    constexpr expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    constexpr expected(unexpected<E> failure) : state_(std::in_place_index<1>, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return state_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Only when has_value().
    constexpr T& value() & { return std::get<0>(state_); }
    constexpr const T& value() const& { return std::get<0>(state_); }
    constexpr T&& value() && { return std::get<0>(std::move(state_)); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    // Only when !has_value().
    constexpr const E& error() const& { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

template <class E>
class expected<void, E> {
public:
    constexpr expected() noexcept = default;
    constexpr expected(unexpected<E> failure) : error_(std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const noexcept {}

    // Only when !has_value().
    constexpr const E& error() const& { return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace ze::networking::crypto
