#pragma once
// Fuzz support for the X.509 parsers: a real encoding as the seed, and inputs that either
// go to the parser whole or overwrite a few bytes of the seed, so that deep fields are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ze::networking::crypto::x509::fuzzing {

inline std::vector<std::byte> seed_bytes(std::string_view hex) {
    std::vector<std::byte> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::byte>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

// An input with an even first byte (or fewer than 3 bytes) is checked as it is; otherwise
// bytes 1 and 2 choose a place in the seed and the rest overwrite up to 8 bytes there.
template <class Check>
void check_input_or_mutated_seed(const std::uint8_t* data, std::size_t size, const std::vector<std::byte>& seed,
                                 Check check) {
    const auto input = std::as_bytes(std::span(data, size));
    if (size < 3 || (data[0] & 1) == 0 || seed.empty()) {
        check(input);
        return;
    }
    std::vector<std::byte> mutated = seed;
    const std::size_t at = (static_cast<std::size_t>(data[1]) << 8 | data[2]) % mutated.size();
    const std::size_t count = std::min<std::size_t>(size - 3, 1 + data[1] % 8);
    for (std::size_t i = 0; i < count && at + i < mutated.size(); ++i) mutated[at + i] = input[3 + i];
    check(std::span<const std::byte>(mutated));
}

}  // namespace ze::networking::crypto::x509::fuzzing
