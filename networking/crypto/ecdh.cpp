/*
 * Makes ECDH key pairs and computes the shared x-coordinate. keygen and shared_x only choose the
 * curve; the templates behind them do the work at its width N. The scalar that keygen writes is
 * the private_key for shared_x, and the point it returns is what the other side passes as
 * peer_point.
 */
#include "networking/crypto/ecdh.hpp"

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/random.hpp"

namespace ze::networking::crypto::ecdh {

namespace {

template <std::size_t N>
std::vector<std::byte> keygen_on(const detail::curve_consts<N>& c, std::span<std::byte> private_key) {
    using num = bigint<N>;
    std::array<std::byte, N / 8> drawn;
    num d;
    for (;;) {
        random_bytes(drawn);
        d = num::from_be_bytes(drawn);
        // A draw outside 1 to n − 1 is thrown away, not reduced, so every scalar stays equally
        // likely. Only the verdict is declassified, not the draw.
        if (detail::declassify(~d.zero_mask() & num::less_mask(d, c.n))) break;
    }
    d.to_be_bytes(private_key);
    // d is not 0 and lies below the order of the base point, so the product can't be infinity and
    // the flag is not read.
    detail::ec_affine<N> q = detail::ec_mult_affine(c, d, c.gx, c.gy);
    std::vector<std::byte> point(1 + 2 * (N / 8));
    point[0] = std::byte{0x04};
    q.x.to_be_bytes(std::span(point).subspan(1, N / 8));
    q.y.to_be_bytes(std::span(point).subspan(1 + N / 8, N / 8));
    detail::secure_zero(drawn);
    d = num{};
    return point;
}

template <std::size_t N>
std::optional<std::vector<std::byte>> shared_x_on(const detail::curve_consts<N>& c,
                                                  std::span<const std::byte> private_key,
                                                  std::span<const std::byte> peer_point) {
    using num = bigint<N>;
    typename num::mod_context fp(c.p);
    // The peer's bytes must decode to a point before the private scalar is used.
    auto peer = detail::ec_decode_point(c, fp, peer_point);
    if (!peer) return std::nullopt;
    num d = num::from_be_bytes(private_key);
    detail::ec_affine<N> shared = detail::ec_mult_affine(c, d, peer->x, peer->y);
    d = num{};
    // The result is the caller's from here on, the infinity flag with it.
    if (detail::declassify(shared.infinity)) return std::nullopt;
    // Leading zeros are kept: 32 bytes on P-256, 48 on P-384.
    std::vector<std::byte> out(N / 8);
    detail::declassify(shared.x).to_be_bytes(out);
    return out;
}

}  // namespace

std::vector<std::byte> keygen(ec_curve curve, std::span<std::byte> private_key) {
    if (curve == ec_curve::p384) return keygen_on(detail::p384_consts(), private_key);
    return keygen_on(detail::p256_consts(), private_key);
}

std::optional<std::vector<std::byte>> shared_x(ec_curve curve, std::span<const std::byte> private_key,
                                               std::span<const std::byte> peer_point) {
    if (curve == ec_curve::p384) return shared_x_on(detail::p384_consts(), private_key, peer_point);
    return shared_x_on(detail::p256_consts(), private_key, peer_point);
}

}  // namespace ze::networking::crypto::ecdh
