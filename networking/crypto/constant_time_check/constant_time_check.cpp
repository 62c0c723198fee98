// Runs the symmetric primitives on keys and plaintext that memcheck regards as undefined:
// a branch or a memory index computed from them is reported as a use of an uninitialised
// value, which fails the check. Only the accept/reject result of open is declassified (in
// the library itself).
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <vector>

#include "networking/crypto/aead.hpp"
#include "networking/crypto/aes.hpp"
#include "networking/crypto/chacha20_poly1305.hpp"
#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/gcm.hpp"
#include "networking/crypto/hmac.hpp"

namespace {

using namespace ze::networking::crypto;

template <class T>
void make_secret(T& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + 1);
    VALGRIND_MAKE_MEM_UNDEFINED(bytes.data(), bytes.size());
}

int failures = 0;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "constant-time check: %s\n", what);
        ++failures;
    }
}

void run() {
    std::array<std::byte, 32> key;
    std::vector<std::byte> plaintext(100);
    make_secret(key);
    make_secret(plaintext);
    const std::array<std::byte, 12> nonce{};
    const std::array<std::byte, 16> iv{};
    const std::vector<std::byte> ad(20, std::byte{3});

    // AES, CBC decryption and GHASH with a secret hash key.
    const aes cipher(key);
    std::array<std::byte, 16> block;
    cipher.encrypt_block(std::span(plaintext).first<16>(), block);
    std::vector<std::byte> decrypted(96);
    aes_cbc_decrypt(cipher, iv, std::span(plaintext).first(96), decrypted);
    detail::block16 h;
    std::copy(key.begin(), key.begin() + 16, h.begin());
    (void)detail::ghash(h, ad, plaintext);

    // ChaCha20 and Poly1305.
    std::vector<std::byte> stream(plaintext.size());
    chacha20_xor(key, 1, nonce, plaintext, stream);
    (void)poly1305(key, plaintext);

    // HMAC with a secret key over secret data.
    (void)hmac::mac(hash_id::sha256, key, plaintext);
    (void)hmac::mac(hash_id::sha384, key, plaintext);

    // Seal, then open the genuine and a forged message.
    for (aead_id id : {aead_id::aes_128_gcm, aead_id::aes_256_gcm, aead_id::chacha20_poly1305}) {
        const auto k = std::span<const std::byte>(key).first(id == aead_id::aes_128_gcm ? 16 : 32);
        std::vector<std::byte> ct(plaintext.size()), tag(16), back(plaintext.size());
        expect(aead::seal(id, k, nonce, ad, plaintext, ct, tag).has_value(), "seal failed");
        expect(aead::open(id, k, nonce, ad, ct, tag, back).has_value(), "open of the sealed message failed");
        ct[5] ^= std::byte{1};
        expect(!aead::open(id, k, nonce, ad, ct, tag, back).has_value(), "open of a forged message succeeded");
    }
}

// Valgrind presents a processor without AVX-512, so this is where the AVX2 ChaCha20 runs
// in the tests: its key stream (on public data) must equal the portable one's.
void compare_chacha_paths() {
    std::array<std::byte, 32> key{};
    const std::array<std::byte, 12> nonce{};
    key[0] = std::byte{1};
    std::vector<std::byte> data(1100, std::byte{0x5a}), native(data.size()), portable(data.size());
    chacha20_xor(key, 0xfffffffe, nonce, data, native);
    const bool previous = detail::use_portable_only(true);
    chacha20_xor(key, 0xfffffffe, nonce, data, portable);
    detail::use_portable_only(previous);
    expect(native == portable, "the ChaCha20 paths differ");
}

}  // namespace

int main() {
    compare_chacha_paths();
    detail::sha256_use_engine(detail::sha256_engine::portable);
    const auto sha512_engine = detail::sha512_use_engine(detail::sha512_engine::portable);
    detail::use_portable_only(true);
    run();
    // The instruction paths too, where the processor (as valgrind presents it) has them.
    detail::use_portable_only(false);
    detail::sha512_use_engine(sha512_engine);
    run();
    return failures == 0 ? 0 : 1;
}
