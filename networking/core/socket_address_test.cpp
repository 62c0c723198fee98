/*
 * Checks the text form of addresses, their conversion to system structures and back, and the
 * resolver's results for numeric and unknown hosts. Conversions are tested mostly as round trips:
 * to_sockaddr, then from_sockaddr, must give an equal socket_address. The limits of unix paths are
 * pinned from both sides, the longest accepted and the shortest refused.
 */
#include "networking/core/socket_address.hpp"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <cstring>
#include <string>

#include "networking/core/resolver.hpp"

namespace {

using ze::networking::core::socket_address;
using ze::networking::core::to_string;
using ze::networking::core::impl::posix::from_sockaddr;
using ze::networking::core::impl::posix::to_sockaddr;
namespace resolver = ze::networking::core::resolver;

// Port 0 matches what from_sockaddr leaves for unix sockets, so whole addresses can be compared.
socket_address unix_address(std::string bytes) { return {std::move(bytes), 0, AF_UNIX}; }

TEST(SocketAddress, Text) {
    // Names holding a NUL are built with an explicit length, since a bare literal would end at the
    // first NUL. The fifth row is the four bytes NUL, a, 1 and backslash; the last shows that
    // space and "~", the ends of the printable range, stay as they are.
    const struct {
        socket_address address;
        std::string text;
    } cases[] = {
        {{"127.0.0.1", 80, AF_INET}, "127.0.0.1:80"},
        {{"2001:db8::1", 443, AF_INET6}, "[2001:db8::1]:443"},
        {unix_address("/run/x.sock"), "/run/x.sock"},
        {unix_address(""), "(unnamed)"},
        {unix_address(std::string("\0a\x01\\", 4)), "@a\\x01\\x5c"},
        {unix_address(std::string("\0\x7f\xff ~", 5)), "@\\x7f\\xff ~"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.address), c.text);
}

TEST(SocketAddress, UnixConversionLimits) {
    // Length 110 is reached in two ways: 2 + 107 + 1 for the longest path with its terminator, and
    // 2 + 108 for the longest abstract name. The 0 in rows with an error is a filler that is not
    // compared.
    const struct {
        std::string bytes;
        std::errc error;
        socklen_t length;
    } cases[] = {
        {"", std::errc{}, 2},
        {"/" + std::string(106, 'p'), std::errc{}, 110},
        {"/" + std::string(107, 'p'), std::errc::filename_too_long, 0},
        {std::string("/a\0b", 4), std::errc::invalid_argument, 0},
        // A NUL makes the path unusable whatever its length.
        {std::string("/a\0", 3) + std::string(200, 'b'), std::errc::invalid_argument, 0},
        {std::string(1, '\0') + std::string(107, 'n'), std::errc{}, 110},
        {std::string(1, '\0') + std::string(108, 'n'), std::errc::filename_too_long, 0},
    };
    for (const auto& c : cases) {
        const auto native = to_sockaddr(unix_address(c.bytes));
        EXPECT_EQ(native.error, c.error) << to_string(unix_address(c.bytes));
        // After an error neither length nor storage may be used, so the row ends here.
        if (c.error != std::errc{}) continue;
        EXPECT_EQ(native.length, c.length);
        // Back again: the same bytes.
        EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&native.storage), native.length),
                  unix_address(c.bytes));
    }
}

TEST(SocketAddress, IpConversionsTakeNumericLiteralsOnly) {
    // The literals are in the form inet_ntop writes, or the round trip would not compare equal:
    // "0:0:0:0:0:0:0:1" would come back as "::1".
    for (const socket_address& address : {socket_address{"127.0.0.1", 8080, AF_INET},
                                          socket_address{"::1", 443, AF_INET6},
                                          socket_address{"2001:db8::1", 1, AF_INET6}}) {
        const auto native = to_sockaddr(address);
        ASSERT_EQ(native.error, std::errc{}) << to_string(address);
        // A sockaddr_in6 is 2 + 2 + 4 + 16 + 4 = 28 bytes, a sockaddr_in 2 + 2 + 4 + 8 = 16.
        EXPECT_EQ(native.length, address.family == AF_INET6 ? 28u : 16u);
        EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&native.storage), native.length), address);
    }
    // Names are not looked up, and a literal of the other family is refused rather than mapped.
    EXPECT_EQ(to_sockaddr({"localhost", 80, AF_INET}).error, std::errc::invalid_argument);
    EXPECT_EQ(to_sockaddr({"127.0.0.1", 80, AF_INET6}).error, std::errc::invalid_argument);
    EXPECT_EQ(to_sockaddr({"::1", 80, AF_INET}).error, std::errc::invalid_argument);
}

TEST(SocketAddress, UnnamedAndOverlongUnixPeers) {
    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    // Length 2 covers the family field alone, which is how an unnamed socket is reported.
    const auto peer = from_sockaddr(reinterpret_cast<const sockaddr*>(&unnamed), 2);
    EXPECT_EQ(peer.family, AF_UNIX);
    EXPECT_EQ(to_string(peer), "(unnamed)");

    // A path that fills sun_path without its NUL stops at the structure's end.
    sockaddr_storage storage{};
    auto* full = reinterpret_cast<sockaddr_un*>(&storage);
    full->sun_family = AF_UNIX;
    std::memset(full->sun_path, 'z', sizeof full->sun_path);
    // sizeof storage is 128, so this also checks that the length is cut to the 108 bytes of
    // sun_path.
    EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), sizeof storage).address,
              std::string(108, 'z'));
}

TEST(Resolver, NumericHostsAndNamesThatDoNotResolve) {
    // A numeric host needs no name server, and the fixed socket type leaves a single entry.
    const auto v4 = resolver::impl::posix::resolve("127.0.0.1", 8443, false);
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(v4[0], (socket_address{"127.0.0.1", 8443, AF_INET}));
    const auto v6 = resolver::impl::posix::resolve("::1", 0, false);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(to_string(v6[0]), "[::1]:0");
    // The .invalid domain is reserved and does not resolve, so this holds with or without a
    // network.
    EXPECT_TRUE(resolver::impl::posix::resolve("nonexistent.invalid", 80, false).empty());
    // Compares the pointers: both calls must return the same pool.
    EXPECT_EQ(resolver::lookup_pool(), resolver::lookup_pool());
}

}  // namespace
