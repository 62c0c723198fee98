// Any bytes either parse or fail with a "tls" text, as each server message and as a
// protected record; nothing is read outside the input (the sanitizers watch).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "networking/protocol/tls/messages.hpp"
#include "networking/protocol/tls/record_protection.hpp"
#include "networking/protocol/tls/record_protection12.hpp"
#include "networking/protocol/tls/session_cache.hpp"

namespace tls = ze::networking::protocol::tls;

namespace {

template <class Result>
void check(const Result& result) {
    if (!result && result.error().rfind("tls", 0) != 0 && result.error() != "bad_record_mac") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    check(tls::parse_server_hello(bytes));
    check(tls::parse_encrypted_extensions(bytes));
    check(tls::parse_certificate_entries(bytes, false));
    check(tls::parse_certificate_entries(bytes, true));
    check(tls::parse_certificate_message12(bytes));
    check(tls::parse_certificate_request12(bytes));
    check(tls::parse_server_key_exchange(bytes));
    check(tls::parse_server_key_exchange_dhe(bytes));
    check(tls::parse_certificate_verify(bytes));
    check(tls::parse_certificate_status(bytes));
    check(tls::parse_alpn_extension_body(bytes));
    check(tls::parse_new_session_ticket(bytes, true));
    check(tls::parse_new_session_ticket(bytes, false));

    // A record under a fixed key, and one whose tag is forged to match: the zero-padding
    // strip then runs over the decrypted bytes.
    static const auto secret = std::vector<std::byte>(32, std::byte{1});
    for (auto aead : {ze::networking::crypto::aead_id::aes_128_gcm, ze::networking::crypto::aead_id::chacha20_poly1305}) {
        auto reader = tls::make_record_protector(ze::networking::crypto::hash_id::sha256, aead, secret);
        const std::byte header[5] = {std::byte{23}, std::byte{3}, std::byte{3}, std::byte(size >> 8), std::byte(size)};
        check(reader.open(header, bytes));
        auto writer = tls::make_record_protector(ze::networking::crypto::hash_id::sha256, aead, secret);
        const auto sealed = writer.seal(tls::content_type::application_data, bytes.first(std::min<std::size_t>(size, 300)));
        auto fresh = tls::make_record_protector(ze::networking::crypto::hash_id::sha256, aead, secret);
        check(fresh.open(std::span(sealed).first(5), std::span(sealed).subspan(5, sealed.size() - 5)));
    }

    // TLS 1.2 records of each kind under fixed keys: AEAD, and CBC with either MAC order,
    // whose padding and MAC checks then run over the decrypted bytes.
    static const std::vector<std::byte> master(48, std::byte{2});
    static const std::array<std::byte, 32> random{};
    for (tls::cipher_suite suite : {0xc02b, 0xcca9, 0xc013, 0xc028}) {
        for (bool encrypt_then_mac : {false, true}) {
            auto keys = tls::derive_tls12_keys(suite, master, random, random, encrypt_then_mac);
            check(keys.server_write.open(tls::content_type::application_data, bytes));
        }
    }
    return 0;
}
