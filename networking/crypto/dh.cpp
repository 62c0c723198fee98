/*
 * Judges a server's Diffie-Hellman group, makes a key pair in it and turns the peer's public value
 * into a shared secret. check_group has to accept p and g first, because generate and
 * shared_secret don't test the group again. All three measure p with bit_length and let with_width
 * pick the bigint width for the arithmetic. The verdicts of check_group are shared between threads
 * behind a mutex.
 */
#include "networking/crypto/dh.hpp"

#include <map>
#include <mutex>
#include <type_traits>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/crypto/random.hpp"

namespace ze::networking::crypto::dh {

namespace {

// Calls f with the smallest width of 2048, 3072 and 4096 bits that holds `bits`.
template <class F>
auto with_width(std::size_t bits, F&& f) {
    // The width is handed over as a type, so f can use it as a template argument; its three
    // instantiations must return the same type. Sizes above 4096 also land in the last case, which
    // is why check_group refuses them beforehand.
    if (bits <= 2048) return f(std::integral_constant<std::size_t, 2048>{});
    if (bits <= 3072) return f(std::integral_constant<std::size_t, 3072>{});
    return f(std::integral_constant<std::size_t, 4096>{});
}

template <std::size_t N>
std::string group_verdict(std::span<const std::byte> p, std::span<const std::byte> g) {
    if (!detail::in_range<N>(g, p)) return "the server's DH generator is out of range";
    if (!detail::is_probable_prime<N>(p, 16)) return "the server's DH modulus is not prime";
    // p is odd by now, so the shift gives (p − 1) / 2, as 23 becomes 11.
    std::vector<std::byte> q = detail::to_bytes<N>(bigint<N>::from_be_bytes(p).shr1(), p.size());
    if (!detail::is_probable_prime<N>(q, 16)) return "the server's DH modulus is not a safe prime (small subgroups)";
    return {};
}

expected<void, std::string> from_verdict(const std::string& verdict) {
    if (verdict.empty()) return {};
    return unexpected(verdict);
}

}  // namespace

namespace detail {

std::size_t bit_length(std::span<const std::byte> value) {
    std::size_t i = 0;
    while (i < value.size() && value[i] == std::byte{0}) ++i;
    if (i == value.size()) return 0;
    // For 00 01 00, i is 1: one byte follows the first nonzero one, whose own width is 1, so the
    // result is 8 · 1 + 1 = 9.
    return 8 * (value.size() - i - 1) + static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(value[i])));
}

const std::vector<std::uint32_t>& small_primes() {
    static const std::vector<std::uint32_t> primes = [] {
        std::vector<std::uint32_t> found;
        for (std::uint32_t candidate = 3; found.size() < 512; candidate += 2) {
            bool prime = true;
            for (std::uint32_t f : found) {
                if (f * f > candidate) break;
                if (candidate % f == 0) {
                    prime = false;
                    break;
                }
            }
            if (prime) found.push_back(candidate);
        }
        return found;
    }();
    return primes;
}

template <std::size_t N>
bool is_probable_prime(std::span<const std::byte> n, int rounds) {
    using num = bigint<N>;
    const std::size_t bits = bit_length(n);
    if (bits <= 1) return false;
    // Two bits mean 2 or 3. The parity test below would refuse 2, so this comes first.
    if (bits == 2) return true;
    if ((static_cast<unsigned>(n.back()) & 1) == 0) return false;
    for (std::uint32_t f : small_primes()) {
        std::uint64_t rest = 0;
        for (std::byte b : n) rest = (rest << 8 | static_cast<unsigned>(b)) % f;
        // A table prime divides itself, so equality must be tested before the zero remainder. For
        // 3673, which is 0e 59, and f = 3673, rest goes from 14 to 14 · 256 + 89 = 3673, thus 0.
        if (bits <= 32 && num::from_be_bytes(n) == num::from_u64(f)) return true;
        if (rest == 0) return false;
    }

    const num value = num::from_be_bytes(n);
    num minus_one;
    num::sub(value, num::from_u64(1), minus_one);
    // Splits n − 1 into d · 2^s with d odd, as 12 = 3 · 2^2. n is above 3 here, so a set bit
    // exists and the loop ends.
    std::size_t s = 0;
    while (minus_one.bit(s) == 0) ++s;
    num d = minus_one;
    for (std::size_t i = 0; i < s; ++i) d = d.shr1();

    // Montgomery arithmetic needs an odd modulus, which the parity test has assured. x, one and
    // minus_one_m stay in Montgomery form, so they compare without converting back.
    typename num::montgomery_ctx ctx(value);
    const num one = ctx.one();
    const num minus_one_m = num{}.sub_mod(one, value);
    const std::size_t base_bytes = (bits - 1 + 7) / 8;
    std::vector<std::byte> base_string(base_bytes);
    for (int round = 0; round < rounds; ++round) {
        random_bytes(base_string);
        // Keeps bits − 1 random bits, so that a stays below n − 1. For a 2047-bit n that is 2046
        // bits in 256 bytes, and the mask is 0x3f.
        if ((bits - 1) % 8 != 0) base_string[0] &= std::byte((1u << ((bits - 1) % 8)) - 1);
        num a = num::from_be_bytes(base_string);
        // The base 1 would pass for every n, and 0 would fail even for a prime.
        if (num::compare_vartime(a, num::from_u64(2)) < 0) a = num::from_u64(2);
        num x = ctx.pow_vartime(ctx.to_montgomery(a), d);
        if (x == one || x == minus_one_m) continue;
        if (s < 2) return false;
        bool passed = false;
        // Squares up to s − 1 times. A prime has to show −1 on the way; reaching 1 without it
        // exposes a square root of 1 other than ±1, which only a composite has.
        for (std::size_t i = 0; i + 1 < s && !passed; ++i) {
            x = ctx.sqr(x);
            if (x == minus_one_m) passed = true;
            else if (x == one) return false;
        }
        if (!passed) return false;
    }
    return true;
}

template <std::size_t N>
bool in_range(std::span<const std::byte> value, std::span<const std::byte> p) {
    using num = bigint<N>;
    // Counts the string's length, not its value: 2 written in 257 bytes is refused at width 2048.
    if (value.size() > num::byte_count) return false;
    num v = num::from_be_bytes(value), p_minus_one;
    num::sub(num::from_be_bytes(p), num::from_u64(1), p_minus_one);
    return num::compare_vartime(v, num::from_u64(1)) > 0 && num::compare_vartime(v, p_minus_one) < 0;
}

template <std::size_t N>
std::vector<std::byte> to_bytes(const bigint<N>& value, std::size_t length) {
    std::vector<std::byte> out(length);
    value.to_be_bytes(out);
    return out;
}

#define PELK_DH_INSTANTIATE(N)                                                                   \
    template bool is_probable_prime<N>(std::span<const std::byte>, int);                         \
    template bool in_range<N>(std::span<const std::byte>, std::span<const std::byte>);           \
    template std::vector<std::byte> to_bytes<N>(const bigint<N>&, std::size_t);

PELK_DH_INSTANTIATE(2048)
PELK_DH_INSTANTIATE(3072)
PELK_DH_INSTANTIATE(4096)
#undef PELK_DH_INSTANTIATE

}  // namespace detail

expected<void, std::string> check_group(std::span<const std::byte> p, std::span<const std::byte> g,
                                        std::size_t min_bits) {
    const std::size_t bits = detail::bit_length(p);
    // The size is judged on every call, before the cache is asked, because min_bits is not part of
    // the key.
    if (bits < min_bits)
        return unexpected("the server's DH group has " + std::to_string(bits) + " bits, fewer than " +
                          std::to_string(min_bits));
    if (bits > 4096) return unexpected("the server's DH group has " + std::to_string(bits) + " bits, more than 4096");

    static std::map<std::string, std::string> verdicts;
    static std::mutex mutex;
    // The digest has a fixed length, so p and g can't run into each other in the key. The same p
    // with a leading zero byte gets an entry of its own.
    std::vector<std::byte> digest = any_hash::digest(hash_id::sha256, p);
    std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(g.data()), g.size());
    {
        std::lock_guard lock(mutex);
        if (auto it = verdicts.find(key); it != verdicts.end()) return from_verdict(it->second);
    }
    // Runs without the lock, so slow primality tests don't hold up other callers. Two threads may
    // then test the same group, and the later one overwrites the entry.
    std::string verdict = with_width(bits, [&](auto width) { return group_verdict<decltype(width)::value>(p, g); });
    {
        std::lock_guard lock(mutex);
        // Checked before the insertion: up to 65 entries are kept, and the next store starts over
        // with one.
        if (verdicts.size() > 64) verdicts.clear();
        verdicts[key] = verdict;
    }
    return from_verdict(verdict);
}

key_pair generate(std::span<const std::byte> p, std::span<const std::byte> g) {
    return with_width(detail::bit_length(p), [&](auto width) {
        constexpr std::size_t N = decltype(width)::value;
        using num = bigint<N>;
        key_pair pair;
        pair.private_key.resize(64);
        random_bytes(pair.private_key);
        pair.private_key[0] |= std::byte{0x80};
        typename num::mod_context ctx(num::from_be_bytes(p));
        num x = num::from_be_bytes(pair.private_key);
        pair.public_key = detail::to_bytes<N>(ctx.pow(num::from_be_bytes(g), x, 512), p.size());
        x = num{};
        return pair;
    });
}

expected<std::vector<std::byte>, std::string> shared_secret(std::span<const std::byte> p,
                                                            std::span<const std::byte> private_key,
                                                            std::span<const std::byte> peer) {
    return with_width(
        detail::bit_length(p), [&](auto width) -> expected<std::vector<std::byte>, std::string> {
            constexpr std::size_t N = decltype(width)::value;
            using num = bigint<N>;
            if (!detail::in_range<N>(peer, p)) return unexpected(std::string("the peer's DH public value is out of range"));
            typename num::mod_context ctx(num::from_be_bytes(p));
            num x = num::from_be_bytes(private_key);
            // Taken from the length of the key string, not its value: 64 bytes give 512.
            std::size_t exponent_bits = std::min(N, 8 * private_key.size());
            num z = ctx.pow(num::from_be_bytes(peer), x, exponent_bits);
            x = num{};
            // The secret becomes the caller's premaster secret: from here on it is
            // inspected as the result it is.
            z = crypto::detail::declassify(z);
            if (z == num::from_u64(1)) return unexpected(std::string("the DH shared secret is 1"));
            std::vector<std::byte> out = detail::to_bytes<N>(z, p.size());
            // TLS 1.2 uses the premaster secret without leading zero bytes, so 00 00 7a becomes
            // 7a. In an accepted group z is not 0, so at least one byte stays.
            std::size_t zeros = 0;
            while (zeros < out.size() && out[zeros] == std::byte{0}) ++zeros;
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(zeros));
            return out;
        });
}

}  // namespace ze::networking::crypto::dh
