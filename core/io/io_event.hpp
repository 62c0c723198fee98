#pragma once
// Readiness bits: the interest registered for a descriptor and what its handler is told.
namespace ze::core::io {

enum class io_event : unsigned {
    none = 0,
    readable = 1,
    writable = 2,
    error = 4,   // always reported, never asked for
    hangup = 8,  // always reported, never asked for
};

constexpr io_event operator|(io_event a, io_event b) {
    return static_cast<io_event>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr io_event operator&(io_event a, io_event b) {
    return static_cast<io_event>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr io_event& operator|=(io_event& a, io_event b) { return a = a | b; }

// True when any bit of `bits` is set in `set`.
constexpr bool has(io_event set, io_event bits) { return (set & bits) != io_event::none; }

}  // namespace ze::core::io
