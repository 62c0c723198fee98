// Any text: ip_literal takes an IPv4 or IPv6 address alone, bracketed or not, made only of
// the characters of one, and its bytes name the same address when written back; a text with
// anything more, a NUL above all, is no address and is checked as a name. The name checks
// read any pair of texts. An odd first byte puts the input into a real address, so the
// texts that start like one are reached.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "networking/crypto/x509/trust_store.hpp"

namespace detail = ze::networking::crypto::x509::detail;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_literal(std::string_view text) {
    const auto address = detail::ip_literal(text);
    if (!address) return;
    std::string_view inside = text;
    if (inside.size() > 2 && inside.front() == '[' && inside.back() == ']') inside = inside.substr(1, inside.size() - 2);
    check(!inside.empty() && inside.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos);
    check(address->size() == 4 || address->size() == 16);
    char written[INET6_ADDRSTRLEN] = {};
    check(::inet_ntop(address->size() == 4 ? AF_INET : AF_INET6, address->data(), written, sizeof written) != nullptr);
    check(detail::ip_literal(written) == address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 1 && (data[0] & 1)) {
        static const std::string_view addresses[] = {"1.2.3.4", "[::1]", "::ffff:10.0.0.1", "fe80::a", "[10.0.0.1]"};
        std::string address(addresses[data[0] / 2 % std::size(addresses)]);
        address.insert(data[1] % (address.size() + 1), text.substr(2));
        text = std::move(address);
    }
    check_literal(text);
    const std::size_t half = text.size() / 2;
    const std::string_view first = std::string_view(text).substr(0, half);
    const std::string_view second = std::string_view(text).substr(half);
    (void)detail::hostname_matches_pattern(first, second);
    (void)detail::dns_within(first, second);
    (void)detail::dns_may_fall_within(first, second);
    return 0;
}
