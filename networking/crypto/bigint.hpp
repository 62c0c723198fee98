#pragma once
// Fixed-width unsigned integers and Montgomery arithmetic: the ground of every public-key
// computation. Values have exactly N bits, nothing is allocated, and every operation that
// may see a secret runs without branches or memory accesses that depend on it; the
// functions named *_vartime are the exceptions and take public data only.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace ze::networking::crypto {

namespace detail {

using limb = std::uint64_t;
using wide_limb = unsigned __int128;

// All ones when bit is 1, all zeros when it is 0.
constexpr limb mask_from_bit(limb bit) noexcept { return limb{0} - bit; }

// a + b + carry_in, the carry out in carry_out (0 or 1).
inline limb add_carry(limb a, limb b, limb carry_in, limb& carry_out) noexcept {
#if defined(__x86_64__)
    unsigned long long r;
    carry_out = _addcarry_u64(static_cast<unsigned char>(carry_in), a, b, &r);
    return r;
#else
    wide_limb s = wide_limb{a} + b + carry_in;
    carry_out = static_cast<limb>(s >> 64);
    return static_cast<limb>(s);
#endif
}

// a − b − borrow_in, the borrow out in borrow_out (0 or 1).
inline limb sub_borrow(limb a, limb b, limb borrow_in, limb& borrow_out) noexcept {
#if defined(__x86_64__)
    unsigned long long r;
    borrow_out = _subborrow_u64(static_cast<unsigned char>(borrow_in), a, b, &r);
    return r;
#else
    wide_limb d = wide_limb{a} - b - borrow_in;
    borrow_out = static_cast<limb>(d >> 64) & 1;
    return static_cast<limb>(d);
#endif
}

// All ones when x is zero, without a branch.
constexpr limb zero_mask(limb x) noexcept { return mask_from_bit(1 ^ ((x | (limb{0} - x)) >> 63)); }

}  // namespace detail

template <std::size_t N>
struct bigint {
    static_assert(N % 64 == 0 && N > 0, "bigint widths are whole 64-bit limbs");
    static constexpr std::size_t limb_count = N / 64;
    static constexpr std::size_t byte_count = N / 8;

    // Least significant limb first.
    std::array<std::uint64_t, limb_count> limbs{};

    static bigint from_u64(std::uint64_t v) noexcept {
        bigint r;
        r.limbs[0] = v;
        return r;
    }

    // The big-endian number of the last min(size, N/8) bytes; longer input is taken
    // modulo 2^N, callers that must refuse it test the length first.
    static bigint from_be_bytes(std::span<const std::byte> bytes) noexcept {
        bigint r;
        std::size_t n = bytes.size() < byte_count ? bytes.size() : byte_count;
        for (std::size_t i = 0; i < n; ++i)
            r.limbs[i / 8] |= static_cast<std::uint64_t>(bytes[bytes.size() - 1 - i]) << (8 * (i % 8));
        return r;
    }

    // The number written in big-endian hexadecimal digits (constants in the source); other
    // characters are skipped.
    static constexpr bigint from_hex(std::string_view digits) noexcept {
        bigint r;
        std::size_t shift = 0;
        for (std::size_t i = digits.size(); i-- > 0 && shift < N;) {
            char c = digits[i];
            std::uint64_t v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
            if (v == 16) continue;
            r.limbs[shift / 64] |= v << (shift % 64);
            shift += 4;
        }
        return r;
    }

    // The little-endian number of the first min(size, N/8) bytes.
    static bigint from_le_bytes(std::span<const std::byte> bytes) noexcept {
        bigint r;
        std::size_t n = bytes.size() < byte_count ? bytes.size() : byte_count;
        for (std::size_t i = 0; i < n; ++i) r.limbs[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
        return r;
    }

    // Big-endian, right-aligned in out: zeros in front when out is longer than N/8 bytes,
    // only the low-order bytes when it is shorter.
    void to_be_bytes(std::span<std::byte> out) const noexcept {
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::byte b{0};
            if (i < byte_count) b = static_cast<std::byte>(limbs[i / 8] >> (8 * (i % 8)));
            out[out.size() - 1 - i] = b;
        }
    }

    void to_le_bytes(std::span<std::byte> out) const noexcept {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = i < byte_count ? static_cast<std::byte>(limbs[i / 8] >> (8 * (i % 8))) : std::byte{0};
    }

    // Bit i as 0 or 1; i below N. The position is public, the value may be secret.
    std::uint64_t bit(std::size_t i) const noexcept { return (limbs[i / 64] >> (i % 64)) & 1; }

    // The position of the highest set bit counted from 1 (0 for zero). Public values only.
    std::size_t bit_length_vartime() const noexcept {
        for (std::size_t i = limb_count; i-- > 0;)
            if (limbs[i] != 0) return 64 * i + 64 - static_cast<std::size_t>(std::countl_zero(limbs[i]));
        return 0;
    }

    // The same without a branch on the value, for secrets whose size is public.
    std::size_t bit_length() const noexcept {
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < N; ++i) {
            std::uint64_t set = detail::mask_from_bit(bit(i));
            length = ((i + 1) & set) | (length & ~set);
        }
        return static_cast<std::size_t>(length);
    }

    bool is_zero_vartime() const noexcept { return bit_length_vartime() == 0; }

    // All ones when the value is zero.
    std::uint64_t zero_mask() const noexcept {
        std::uint64_t acc = 0;
        for (auto l : limbs) acc |= l;
        return detail::zero_mask(acc);
    }

    // All ones when the values are equal.
    std::uint64_t equal_mask(const bigint& o) const noexcept {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < limb_count; ++i) acc |= limbs[i] ^ o.limbs[i];
        return detail::zero_mask(acc);
    }

    friend bool operator==(const bigint&, const bigint&) = default;

    // Three-way comparison from the most significant limb, stopping at the first
    // difference: public values only.
    static int compare_vartime(const bigint& a, const bigint& b) noexcept {
        for (std::size_t i = limb_count; i-- > 0;)
            if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
        return 0;
    }

    // out = a + b, returning the carry out of the top limb.
    static std::uint64_t add(const bigint& a, const bigint& b, bigint& out) noexcept {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limb_count; ++i) out.limbs[i] = detail::add_carry(a.limbs[i], b.limbs[i], carry, carry);
        return carry;
    }

    // out = a - b modulo 2^N, returning the borrow out of the top limb.
    static std::uint64_t sub(const bigint& a, const bigint& b, bigint& out) noexcept {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < limb_count; ++i) out.limbs[i] = detail::sub_borrow(a.limbs[i], b.limbs[i], borrow, borrow);
        return borrow;
    }

    // mask all ones picks a, all zeros picks b.
    static bigint select(std::uint64_t mask, const bigint& a, const bigint& b) noexcept {
        bigint r;
        for (std::size_t i = 0; i < limb_count; ++i) r.limbs[i] = (a.limbs[i] & mask) | (b.limbs[i] & ~mask);
        return r;
    }

    // Swaps a and b when mask is all ones.
    static void swap_if(std::uint64_t mask, bigint& a, bigint& b) noexcept {
        for (std::size_t i = 0; i < limb_count; ++i) {
            std::uint64_t t = (a.limbs[i] ^ b.limbs[i]) & mask;
            a.limbs[i] ^= t;
            b.limbs[i] ^= t;
        }
    }

    // All ones when a < b.
    static std::uint64_t less_mask(const bigint& a, const bigint& b) noexcept {
        bigint t;
        return detail::mask_from_bit(sub(a, b, t));
    }

    // The value shifted right by one bit.
    bigint shr1() const noexcept {
        bigint r;
        for (std::size_t i = 0; i < limb_count; ++i)
            r.limbs[i] = (limbs[i] >> 1) | (i + 1 < limb_count ? limbs[i + 1] << 63 : 0);
        return r;
    }

    // The same number at another width: the low limbs when narrower, zeros above when wider.
    template <std::size_t M>
    bigint<M> resized() const noexcept {
        bigint<M> r;
        for (std::size_t i = 0; i < bigint<M>::limb_count && i < limb_count; ++i) r.limbs[i] = limbs[i];
        return r;
    }

    // (a + b) mod m and (a - b) mod m for a, b below m.
    bigint add_mod(const bigint& b, const bigint& m) const noexcept {
        bigint s, t;
        std::uint64_t carry = add(*this, b, s);
        std::uint64_t borrow = sub(s, m, t);
        return select(detail::mask_from_bit(borrow & (carry ^ 1)), s, t);
    }

    bigint sub_mod(const bigint& b, const bigint& m) const noexcept {
        bigint d, t;
        std::uint64_t borrow = sub(*this, b, d);
        add(d, m, t);
        return select(detail::mask_from_bit(borrow), t, d);
    }

    struct montgomery_ctx;
    struct mod_context;
};

namespace detail {

// a − m when a ≥ m, else a: one masked subtraction, enough below 2·m.
template <std::size_t N>
bigint<N> reduce_once(const bigint<N>& a, const bigint<N>& m) noexcept {
    bigint<N> t;
    std::uint64_t borrow = bigint<N>::sub(a, m, t);
    return bigint<N>::select(mask_from_bit(borrow), a, t);
}

// The full product of two numbers, constant time.
template <std::size_t N, std::size_t M>
bigint<N + M> multiply(const bigint<N>& a, const bigint<M>& b) noexcept {
    bigint<N + M> r;
    for (std::size_t i = 0; i < bigint<M>::limb_count; ++i) {
        limb carry = 0;
        for (std::size_t j = 0; j < bigint<N>::limb_count; ++j) {
            wide_limb p = wide_limb{a.limbs[j]} * b.limbs[i] + r.limbs[i + j] + carry;
            r.limbs[i + j] = static_cast<limb>(p);
            carry = static_cast<limb>(p >> 64);
        }
        r.limbs[i + bigint<N>::limb_count] = carry;
    }
    return r;
}

// The number whose bits bit_at(bits − 1) … bit_at(0) are, reduced modulo m (below 2^N) by
// shifting them in one at a time and subtracting m by mask: the time depends only on the
// public widths and the bit count.
template <std::size_t N, class BitAt>
bigint<N> reduce_bit_serial(const bigint<N>& m, std::size_t bits, BitAt bit_at) noexcept {
    bigint<N> r;
    for (std::size_t i = bits; i-- > 0;) {
        std::uint64_t top = r.limbs[bigint<N>::limb_count - 1] >> 63;
        for (std::size_t j = bigint<N>::limb_count; j-- > 1;) r.limbs[j] = (r.limbs[j] << 1) | (r.limbs[j - 1] >> 63);
        r.limbs[0] = (r.limbs[0] << 1) | bit_at(i);
        bigint<N> t;
        std::uint64_t borrow = bigint<N>::sub(r, m, t);
        r = bigint<N>::select(mask_from_bit(borrow & (top ^ 1)), r, t);
    }
    return r;
}

// x mod m over the low `bits` bits of x.
template <std::size_t N, std::size_t M>
bigint<N> reduce_bits(const bigint<M>& x, const bigint<N>& m, std::size_t bits = M) noexcept {
    return reduce_bit_serial(m, bits, [&](std::size_t i) { return x.bit(i); });
}

}  // namespace detail

// The Montgomery parameters of one odd modulus, with R = 2^N. Values handed to mul are
// in Montgomery form (x·R mod m) by the caller's choice; the products are fully reduced.
template <std::size_t N>
struct bigint<N>::montgomery_ctx {
    bigint modulus;
    std::uint64_t neg_inv = 0;  // −modulus⁻¹ mod 2^64
    bigint r2;                  // R² mod modulus

    // The modulus is public: R² is the remainder of one long division, which takes about
    // the time of one product.
    explicit montgomery_ctx(const bigint& m) noexcept : modulus(m), neg_inv(negative_inverse(m.limbs[0])) {
        std::size_t bits = m.bit_length_vartime();
        if (bits > 64) {
            r2 = r_squared_by_division((bits + 63) / 64);
            return;
        }
        bigint start;
        std::size_t from = 0;
        if (bits > 0) {
            from = bits - 1;
            start.limbs[from / 64] = std::uint64_t{1} << (from % 64);
        }
        r2 = r_squared(start, from);
    }

    // The modulus is secret (an RSA prime): the same R² by a fixed number of doublings.
    struct secret_modulus {};
    montgomery_ctx(const bigint& m, secret_modulus) noexcept : modulus(m), neg_inv(negative_inverse(m.limbs[0])) {
        r2 = r_squared(bigint::from_u64(1), 0);
    }

    // a·b·R⁻¹ mod m for a·b < m·R. The carries run a fixed length (to the top of the work
    // area), so the time never depends on the operands. Small widths interleave product and
    // reduction row by row; wide ones form the whole product first, which pipelines better.
    bigint mul(const bigint& a, const bigint& b) const noexcept {
        using detail::limb;
        using detail::wide_limb;
        constexpr std::size_t k = limb_count;
        if constexpr (k > 6) {
            limb t[2 * k];
            for (std::size_t j = 0; j < k; ++j) t[j] = 0;
            for (std::size_t i = 0; i < k; ++i) {
                limb carry = 0;
                const limb bi = b.limbs[i];
#pragma GCC unroll 8
                for (std::size_t j = 0; j < k; ++j) {
                    wide_limb p = wide_limb{a.limbs[j]} * bi + t[i + j] + carry;
                    t[i + j] = static_cast<limb>(p);
                    carry = static_cast<limb>(p >> 64);
                }
                t[i + k] = carry;
            }
            return reduce(t);
        } else {
            limb t[k + 2] = {};
            for (std::size_t i = 0; i < k; ++i) {
                limb carry = 0;
                const limb bi = b.limbs[i];
                for (std::size_t j = 0; j < k; ++j) {
                    wide_limb p = wide_limb{a.limbs[j]} * bi + t[j] + carry;
                    t[j] = static_cast<limb>(p);
                    carry = static_cast<limb>(p >> 64);
                }
                wide_limb s = wide_limb{t[k]} + carry;
                t[k] = static_cast<limb>(s);
                t[k + 1] = static_cast<limb>(s >> 64);
                const limb u = t[0] * neg_inv;
                wide_limb p = wide_limb{u} * modulus.limbs[0] + t[0];
                carry = static_cast<limb>(p >> 64);
                for (std::size_t j = 1; j < k; ++j) {
                    p = wide_limb{u} * modulus.limbs[j] + t[j] + carry;
                    t[j - 1] = static_cast<limb>(p);
                    carry = static_cast<limb>(p >> 64);
                }
                s = wide_limb{t[k]} + carry;
                t[k - 1] = static_cast<limb>(s);
                t[k] = t[k + 1] + static_cast<limb>(s >> 64);
            }
            return final_subtraction(t, t[k]);
        }
    }

    // a·a·R⁻¹ mod m: for wide moduli each cross product is formed once and doubled.
    bigint sqr(const bigint& a) const noexcept {
        using detail::limb;
        using detail::wide_limb;
        constexpr std::size_t k = limb_count;
        if constexpr (k > 6) {
            limb t[2 * k];
            for (std::size_t j = 0; j < 2 * k; ++j) t[j] = 0;
            for (std::size_t i = 0; i + 1 < k; ++i) {
                limb carry = 0;
                const limb ai = a.limbs[i];
#pragma GCC unroll 8
                for (std::size_t j = i + 1; j < k; ++j) {
                    wide_limb p = wide_limb{a.limbs[j]} * ai + t[i + j] + carry;
                    t[i + j] = static_cast<limb>(p);
                    carry = static_cast<limb>(p >> 64);
                }
                t[i + k] = carry;
            }
            limb shifted_out = 0;
            for (std::size_t i = 0; i < 2 * k; ++i) {
                limb v = t[i];
                t[i] = (v << 1) | shifted_out;
                shifted_out = v >> 63;
            }
            limb carry = 0;
            for (std::size_t i = 0; i < k; ++i) {
                wide_limb sq = wide_limb{a.limbs[i]} * a.limbs[i];
                t[2 * i] = detail::add_carry(t[2 * i], static_cast<limb>(sq), carry, carry);
                t[2 * i + 1] = detail::add_carry(t[2 * i + 1], static_cast<limb>(sq >> 64), carry, carry);
            }
            return reduce(t);
        } else {
            return mul(a, a);
        }
    }

    bigint to_montgomery(const bigint& a) const noexcept { return mul(a, r2); }
    bigint from_montgomery(const bigint& a) const noexcept { return mul(a, from_u64(1)); }
    // R mod m, the Montgomery form of 1.
    bigint one() const noexcept { return from_montgomery(r2); }

    // a^e, a and the result in Montgomery form. The time depends on e, which must be
    // public; a may be secret.
    bigint pow_vartime(const bigint& a, const bigint& e) const noexcept {
        const std::size_t bits = e.bit_length_vartime();
        if (bits == 0) return one();
        if (bits <= 64) {
            bigint acc = a;
            for (std::size_t i = bits - 1; i-- > 0;) {
                acc = sqr(acc);
                if (e.bit(i)) acc = mul(acc, a);
            }
            return acc;
        }
        // Long exponents: sliding windows of up to 5 bits over the odd powers a, a³, …, a³¹.
        constexpr std::size_t window = 5;
        bigint odd[1 << (window - 1)];
        odd[0] = a;
        const bigint a2 = sqr(a);
        for (std::size_t i = 1; i < std::size(odd); ++i) odd[i] = mul(odd[i - 1], a2);
        bigint acc;
        bool started = false;
        for (std::size_t i = bits; i-- > 0;) {
            if (!e.bit(i)) {
                acc = sqr(acc);
                continue;
            }
            std::size_t low = i + 1 >= window ? i + 1 - window : 0;
            while (!e.bit(low)) ++low;
            std::size_t value = 0;
            for (std::size_t b = i + 1; b-- > low;) value = value << 1 | e.bit(b);
            if (started) {
                for (std::size_t b = low; b <= i; ++b) acc = sqr(acc);
                acc = mul(acc, odd[value >> 1]);
            } else {
                acc = odd[value >> 1];
                started = true;
            }
            i = low;
        }
        return acc;
    }

    // a^(m−2) in Montgomery form: the inverse for a prime modulus, 0 for 0.
    bigint inv(const bigint& a) const noexcept {
        bigint e;
        sub(modulus, from_u64(2), e);
        return pow_vartime(a, e);
    }

private:
    // t·R⁻¹ mod m for the 2k-limb t = a·b: k reduction rows, each carry taken to the top
    // limb of its row and the next row's carry-in, never further.
    bigint reduce(detail::limb* t) const noexcept {
        using detail::limb;
        using detail::wide_limb;
        constexpr std::size_t k = limb_count;
        limb extra = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const limb u = t[i] * neg_inv;
            limb carry = 0;
#pragma GCC unroll 8
            for (std::size_t j = 0; j < k; ++j) {
                wide_limb p = wide_limb{u} * modulus.limbs[j] + t[i + j] + carry;
                t[i + j] = static_cast<limb>(p);
                carry = static_cast<limb>(p >> 64);
            }
            limb c1, c2;
            limb s = detail::add_carry(t[i + k], carry, 0, c1);
            t[i + k] = detail::add_carry(s, extra, 0, c2);
            extra = c1 | c2;
        }
        return final_subtraction(t + k, extra);
    }

    // The k limbs at t with `top` above them (0 or 1), less m when that does not go below
    // zero: the candidate is kept only when the subtraction borrows and nothing stands
    // above it.
    bigint final_subtraction(const detail::limb* t, detail::limb top) const noexcept {
        bigint candidate, reduced;
        for (std::size_t i = 0; i < limb_count; ++i) candidate.limbs[i] = t[i];
        std::uint64_t borrow = sub(candidate, modulus, reduced);
        return select(detail::mask_from_bit(borrow & (top ^ 1)), candidate, reduced);
    }

    // 2^(2N) mod m for a modulus of n ≥ 2 limbs by schoolbook long division (Knuth's
    // algorithm D): divisor and dividend shifted so the divisor's top bit is set, one
    // quotient limb estimated from the top two limbs and corrected at most twice per step.
    // Public moduli only: the corrections depend on the value.
    bigint r_squared_by_division(std::size_t n) const noexcept {
        using detail::limb;
        using detail::wide_limb;
        constexpr std::size_t k = limb_count;
        const int shift = std::countl_zero(modulus.limbs[n - 1]);
        limb v[k];
        for (std::size_t i = 0; i < n; ++i)
            v[i] = (modulus.limbs[i] << shift) | (shift != 0 && i > 0 ? modulus.limbs[i - 1] >> (64 - shift) : 0);
        // u = 2^(2N) shifted likewise: one bit in limb 2k, plus a zero limb on top.
        limb u[2 * k + 2] = {};
        u[2 * k] = limb{1} << shift;
        const std::size_t m_len = 2 * k + 1;
        for (std::size_t j = m_len - n + 1; j-- > 0;) {
            const wide_limb top = (wide_limb{u[j + n]} << 64) | u[j + n - 1];
            wide_limb qhat = top / v[n - 1];
            wide_limb rhat = top % v[n - 1];
            while (qhat >> 64 != 0 || qhat * v[n - 2] > ((rhat << 64) | u[j + n - 2])) {
                --qhat;
                rhat += v[n - 1];
                if (rhat >> 64 != 0) break;
            }
            // u[j … j + n] −= qhat · v
            limb borrow = 0, carry = 0;
            for (std::size_t i = 0; i < n; ++i) {
                wide_limb p = wide_limb{static_cast<limb>(qhat)} * v[i] + carry;
                carry = static_cast<limb>(p >> 64);
                u[i + j] = detail::sub_borrow(u[i + j], static_cast<limb>(p), borrow, borrow);
            }
            u[j + n] = detail::sub_borrow(u[j + n], carry, borrow, borrow);
            if (borrow) {
                // One subtraction too many: add the divisor back.
                limb c = 0;
                for (std::size_t i = 0; i < n; ++i) u[i + j] = detail::add_carry(u[i + j], v[i], c, c);
                u[j + n] += c;
            }
        }
        bigint r;
        for (std::size_t i = 0; i < n; ++i)
            r.limbs[i] = (u[i] >> shift) | (shift != 0 && i + 1 < n ? u[i + 1] << (64 - shift) : 0);
        return r;
    }

    static std::uint64_t negative_inverse(std::uint64_t m0) noexcept {
        std::uint64_t x = m0;
        for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
        return std::uint64_t{0} - x;
    }

    // From v = 2^from (below m): doublings up to 2^(N + c) mod m, the Montgomery form of
    // 2^c, then squarings up to the form of 2^N = R, which is R² mod m. c·2^j = N with
    // j the number of trailing zero bits of the limb count.
    bigint r_squared(bigint v, std::size_t from) const noexcept {
        constexpr std::size_t j = static_cast<std::size_t>(std::countr_zero(limb_count));
        constexpr std::size_t c = N >> j;
        for (std::size_t i = from; i < N + c; ++i) {
            // d = 2·v and t = d − m in one pass; keep d when it is below m.
            bigint d, t;
            std::uint64_t shifted_out = 0, borrow = 0;
            for (std::size_t l = 0; l < limb_count; ++l) {
                d.limbs[l] = (v.limbs[l] << 1) | shifted_out;
                shifted_out = v.limbs[l] >> 63;
                t.limbs[l] = detail::sub_borrow(d.limbs[l], modulus.limbs[l], borrow, borrow);
            }
            v = select(detail::mask_from_bit(borrow & (shifted_out ^ 1)), d, t);
        }
        for (std::size_t i = 0; i < j; ++i) v = sqr(v);
        return v;
    }
};

// Multiplication, exponentiation and inversion modulo one odd number on ordinary
// residues; the Montgomery form never leaves an operation.
template <std::size_t N>
struct bigint<N>::mod_context {
    montgomery_ctx mont;

    explicit mod_context(const bigint& m) noexcept : mont(m) {}
    mod_context(const bigint& m, typename montgomery_ctx::secret_modulus s) noexcept : mont(m, s) {}

    const bigint& modulus() const noexcept { return mont.modulus; }

    // a·b mod m for any a, b below 2^N: a·b·R⁻¹ is below R (one subtraction suffices),
    // and its product with R² is fully reduced.
    bigint mul(const bigint& a, const bigint& b) const noexcept { return mont.mul(mont.mul(a, b), mont.r2); }

    // base^exponent mod m in constant time, over the low `exponent_bits` bits of the
    // exponent (a public bound): fixed 4-bit windows with a masked table scan.
    bigint pow(const bigint& base, const bigint& exponent, std::size_t exponent_bits = N) const noexcept {
        bigint table[16];
        table[0] = mont.one();
        table[1] = mont.to_montgomery(base);
        for (std::size_t i = 2; i < 16; ++i) table[i] = mont.mul(table[i - 1], table[1]);
        bigint acc = table[0];
        std::size_t windows = (exponent_bits + 3) / 4;
        for (std::size_t w = windows; w-- > 0;) {
            for (int s = 0; s < 4; ++s) acc = mont.sqr(acc);
            std::uint64_t digit = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                std::size_t pos = 4 * w + b;
                if (pos < N) digit |= exponent.bit(pos) << b;
            }
            bigint chosen;
            for (std::uint64_t e = 0; e < 16; ++e) chosen = select(detail::zero_mask(e ^ digit), table[e], chosen);
            acc = mont.mul(acc, chosen);
        }
        return mont.from_montgomery(acc);
    }

    // The same value; the time depends on the exponent, which must be public.
    bigint pow_vartime(const bigint& base, const bigint& exponent) const noexcept {
        return mont.from_montgomery(mont.pow_vartime(mont.to_montgomery(base), exponent));
    }

    // a^(m−2) mod m: the inverse for a prime modulus, 0 for 0. The exponent is public, so
    // the running time tells nothing about a.
    bigint inv(const bigint& a) const noexcept { return mont.from_montgomery(mont.inv(mont.to_montgomery(a))); }
};

namespace detail {

// Field arithmetic on values in the Montgomery form of one context: the element type of
// the curve code, which stays in that form for a whole operation.
template <std::size_t N>
struct mont_field {
    using element = bigint<N>;
    const typename bigint<N>::montgomery_ctx& ctx;

    element mul(const element& a, const element& b) const noexcept { return ctx.mul(a, b); }
    element sqr(const element& a) const noexcept { return ctx.sqr(a); }
    element add(const element& a, const element& b) const noexcept { return a.add_mod(b, ctx.modulus); }
    element sub(const element& a, const element& b) const noexcept { return a.sub_mod(b, ctx.modulus); }
    element neg(const element& a) const noexcept { return element{}.sub_mod(a, ctx.modulus); }
    element dbl(const element& a) const noexcept { return add(a, a); }
    element inv(const element& a) const noexcept { return ctx.inv(a); }
    element to(const element& a) const noexcept { return ctx.to_montgomery(a); }
    element from(const element& a) const noexcept { return ctx.from_montgomery(a); }
};

// The width-w non-adjacent form of a public scalar, least significant digit first: each
// digit zero or odd with |digit| < 2^(w−1), and at most one non-zero digit in any w in a
// row. The driver of joint multiplications in verification.
template <std::size_t N>
std::array<std::int8_t, N + 1> wnaf_digits(bigint<N> k, int w) noexcept {
    std::array<std::int8_t, N + 1> digits{};
    const std::int64_t window = std::int64_t{1} << w;
    for (std::size_t i = 0; i <= N && !k.is_zero_vartime(); ++i) {
        if (k.limbs[0] & 1) {
            std::int64_t d = static_cast<std::int64_t>(k.limbs[0] & static_cast<std::uint64_t>(window - 1));
            if (d >= window / 2) d -= window;
            digits[i] = static_cast<std::int8_t>(d);
            if (d > 0)
                bigint<N>::sub(k, bigint<N>::from_u64(static_cast<std::uint64_t>(d)), k);
            else
                bigint<N>::add(k, bigint<N>::from_u64(static_cast<std::uint64_t>(-d)), k);
        }
        k = k.shr1();
    }
    return digits;
}

}  // namespace detail


}  // namespace ze::networking::crypto
