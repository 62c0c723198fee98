// Any answer bytes through the attempt's parser path, cut at a point the input chooses and
// then ended: the attempt finishes once, and succeeds only with a whole answer whose body
// kept to the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "core/io/event_loop.hpp"
#include "ze/pm/web/exchange_state.hpp"

namespace {

constexpr std::uint64_t limit = 256;

// Random bytes rarely make a status line: some inputs get a valid head in front.
std::string answer_of(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] % 4 == 0) return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size % 300) + "\r\n\r\n" + text;
    if (size > 0 && data[0] % 4 == 1) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + text;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer = answer_of(data, size);
    auto loop = std::make_shared<ze::core::io::event_loop>();
    const bool sink = size > 1 && data[1] % 2 == 0;
    const bool head = size > 1 && data[1] % 3 == 0;
    std::uint64_t sunk = 0;
    auto state = std::make_shared<ze::pm::web::client::exchange_state>(
        loop,
        sink ? ze::pm::web::client::exchange_state::sink_type([&sunk](std::span<const std::byte> piece) {
            sunk += piece.size();
            return true;
        })
             : nullptr,
        limit, head);
    const auto bytes = std::as_bytes(std::span(answer.data(), answer.size()));
    const std::size_t cut = size > 2 ? data[2] % (bytes.size() + 1) : bytes.size();
    state->receive(bytes.first(cut));
    state->receive(bytes.subspan(cut));
    state->input_ended();
    if (!state->finished) std::abort();
    if (state->error.empty() && !state->have_answer) std::abort();
    if (state->body.size() > limit) std::abort();
    if (sunk > 0 && !state->sinking) std::abort();
    // The deferred end of the attempt holds the state: dropping the unstarted loop drops it.
    state->loop.reset();
    return 0;
}
