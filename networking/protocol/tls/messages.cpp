/*
 * Turns TLS handshake messages into bytes and back, without keeping connection state. The builder
 * writes a ClientHello from a parameter struct in one pass, opening and closing nested length
 * fields as it goes. The parsers walk a message body with a bounds-checked reader, copy what they
 * keep into structs of their own, and return an error at the first malformed field. They judge
 * mostly the form of a message; whether a value was offered or fits the handshake state is left to
 * the client class, which calls them before it acts on a message.
 */
#include "networking/protocol/tls/messages.hpp"

#include <algorithm>

namespace ze::networking::protocol::tls {

namespace {

// The caller names T because the text alone can't tell which result type is being returned.
template <class T>
result<T> fail_with(std::string text) {
    return unexpected(std::move(text));
}

// Passes a reader error on from a function returning result<R>.
#define TLS_TRY(var, expr)                                        \
    auto var##_r = (expr);                                        \
    if (!var##_r) return unexpected(std::string(var##_r.error())); \
    auto var = *var##_r

// Gives exactly four digits by taking one nibble at a time from the top, so leading zeros stay:
// 0x00FF becomes 00FF.
std::string upper_hex4(std::uint16_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xf]);
    return out;
}

// Reader results are views into the message body. Copying lets the parsed structs outlive the
// buffer that held it.
std::vector<std::byte> copy(std::span<const std::byte> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// A HelloRetryRequest has the form of a ServerHello and is told apart only by this fixed random,
// which parse_server_hello compares in full.
const std::array<std::byte, 32> hello_retry_request_marker = [] {
    const unsigned char raw[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                   0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                   0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    std::array<std::byte, 32> out;
    for (std::size_t i = 0; i < 32; ++i) out[i] = std::byte{raw[i]};
    return out;
}();

// Writes the extensions in a fixed order with pre_shared_key last. Each open call returns a mark
// that the matching close needs, so inner lists must be closed before outer ones. Errors aren't
// checked at each write but once, when the writer is built.
result<std::vector<std::byte>> build_client_hello(const client_hello_params& hello) {
    namespace ext = extension_type;
    codec::writer w;
    // This field stays at the TLS 1.2 value even when TLS 1.3 is offered; the real versions are
    // listed in supported_versions.
    w.u16(0x0303);
    w.bytes(hello.random);
    w.vec8(hello.session_id, "the legacy session id");
    const auto suites = w.open16();
    for (auto suite : hello.cipher_suites) w.u16(suite);
    w.close16(suites, "the cipher suite list");
    // The compression list has one entry, 0, which means no compression.
    w.u8(1);
    w.u8(0);

    const auto extensions = w.open16();
    // begin writes the type and opens the 16-bit length; its mark goes to end, which closes that
    // length.
    auto begin = [&w](std::uint16_t type) {
        w.u16(type);
        return w.open16();
    };
    auto end = [&w](std::size_t mark) { w.close16(mark, "an extension"); };

    // Left out for an empty name, since the extension can't carry one. The 0 inside marks the
    // entry as a host name.
    if (!hello.server_name.empty()) {
        const auto e = begin(ext::server_name);
        const auto list = w.open16();
        w.u8(0);
        w.vec16(detail::as_bytes(hello.server_name), "the server name");
        w.close16(list, "the server name list");
        end(e);
    }
    {
        const auto e = begin(ext::supported_groups);
        const auto list = w.open16();
        for (auto group : hello.supported_groups) w.u16(group);
        w.close16(list, "the group list");
        end(e);
    }
    {
        const auto e = begin(ext::signature_algorithms);
        const auto list = w.open16();
        for (auto scheme : hello.signature_schemes) w.u16(scheme);
        w.close16(list, "the signature scheme list");
        end(e);
    }
    {
        // Sends one share only; a server that wants another listed group asks through a
        // HelloRetryRequest. For x25519 the entry is 2 + 2 + 32 = 36 bytes, so the list length is
        // 36 and the extension length 38.
        const auto e = begin(ext::key_share);
        const auto list = w.open16();
        w.u16(hello.key_share_group);
        w.vec16(hello.key_share, "the key share");
        w.close16(list, "the key share list");
        end(e);
    }
    {
        const auto e = begin(ext::supported_versions);
        // The list length is a single byte that counts bytes, not versions: two versions give 4.
        // More than 127 versions would overflow it.
        w.u8(static_cast<std::uint8_t>(2 * hello.supported_versions.size()));
        for (auto version : hello.supported_versions) w.u16(version);
        end(e);
    }
    // These extensions mean something only to TLS 1.2, so a hello for TLS 1.3 alone leaves them
    // out.
    if (std::find(hello.supported_versions.begin(), hello.supported_versions.end(), 0x0303) !=
        hello.supported_versions.end()) {
        auto e = begin(ext::ec_point_formats);
        w.u8(1);
        w.u8(0);
        end(e);
        // Opening and closing at once gives an empty extension: the type and a zero length, four
        // bytes. Its presence is the whole message.
        end(begin(ext::extended_master_secret));
        e = begin(ext::renegotiation_info);
        // A zero length byte says that this is a first handshake with no earlier Finished data to
        // repeat.
        w.u8(0);
        end(e);
        if (hello.encrypt_then_mac) end(begin(ext::encrypt_then_mac));
        // The ticket is written without an inner length. An empty but present value still sends
        // the extension, which asks the server for a new ticket.
        if (hello.session_ticket) {
            e = begin(ext::session_ticket);
            w.bytes(*hello.session_ticket);
            end(e);
        }
    }
    if (!hello.alpn_protocols.empty()) {
        const auto e = begin(ext::application_layer_protocol_negotiation);
        const auto list = w.open16();
        for (const auto& name : hello.alpn_protocols) w.vec8(detail::as_bytes(name), "an ALPN protocol name");
        w.close16(list, "the ALPN list");
        end(e);
    }
    if (hello.status_request) {
        const auto e = begin(ext::status_request);
        // Type 1 asks for OCSP, followed by two empty 16-bit lists: responder ids and request
        // extensions.
        for (int b : {1, 0, 0, 0, 0}) w.u8(static_cast<std::uint8_t>(b));
        end(e);
    }
    if (hello.cookie) {
        const auto e = begin(ext::cookie);
        w.vec16(*hello.cookie, "the cookie");
        end(e);
    }
    // Required whenever a PSK is offered, and allowed without one so that the server knows which
    // tickets are useful. The list holds one mode, 1, which is PSK with a Diffie-Hellman exchange.
    if (hello.psk_modes || hello.psk) {
        const auto e = begin(ext::psk_key_exchange_modes);
        w.u8(1);
        w.u8(1);
        end(e);
    }
    // Has to stay the last extension: the binder covers the message up to the binder list, so
    // nothing may follow it.
    if (hello.psk) {
        const auto e = begin(ext::pre_shared_key);
        const auto identities = w.open16();
        w.vec16(hello.psk->identity, "the PSK identity");
        w.u32(hello.psk->obfuscated_ticket_age);
        w.close16(identities, "the PSK identity list");
        const auto binders = w.open16();
        // The binder can't be computed until the rest of the message exists, so zeros of the right
        // length hold its place and the length fields are already final. With 32 bytes the binder
        // part is the last 2 + 1 + 32 = 35 bytes.
        const std::vector<std::byte> zero(hello.psk->binder_length);
        w.vec8(zero, "the PSK binder");
        w.close16(binders, "the PSK binder list");
        end(e);
    }
    w.close16(extensions, "the ClientHello extensions");

    auto body = std::move(w).build();
    if (!body) return body;
    return wrap_handshake(handshake_type::client_hello, *body);
}

// Reads a list of names and refuses an empty list, an empty name or bytes after the list. The
// bytes 00 03 02 68 32 give one name, h2.
result<std::vector<std::string>> parse_alpn_extension_body(std::span<const std::byte> data) {
    const auto malformed = "tls: malformed application_layer_protocol_negotiation";
    codec::reader r(data);
    auto list = r.vec16();
    if (!list || !r.empty()) return fail_with<std::vector<std::string>>(malformed);
    if (list->empty()) return fail_with<std::vector<std::string>>("tls: an empty application_layer_protocol_negotiation list");
    std::vector<std::string> names;
    codec::reader names_reader(*list);
    while (!names_reader.empty()) {
        auto name = names_reader.vec8();
        if (!name || name->empty()) return fail_with<std::vector<std::string>>(malformed);
        // Built from pointer and length, so a zero byte inside a name doesn't cut it short.
        names.emplace_back(reinterpret_cast<const char*>(name->data()), name->size());
    }
    return names;
}

namespace {

// Interprets ALPN the same way in a ServerHello and in EncryptedExtensions.
result<std::string> single_alpn(std::span<const std::byte> data) {
    auto names = parse_alpn_extension_body(data);
    if (!names) return unexpected(names.error());
    // The client offers a list, but the server must answer with a single choice. An empty list was
    // refused above, so front() exists.
    if (names->size() != 1) return fail_with<std::string>("tls: the server answered ALPN with more than one protocol");
    return std::move(names->front());
}

// A u16 that is the whole of the data.
std::optional<std::uint16_t> whole_u16(std::span<const std::byte> data) {
    codec::reader r(data);
    auto value = r.u16();
    // Two bytes give a value; one byte fails the read, and three leave a rest, so both give
    // nullopt.
    if (!value || !r.empty()) return std::nullopt;
    return *value;
}

}  // namespace

// Handles ServerHello and HelloRetryRequest of both versions. Optional fields stay unset when
// their extension is absent, which is how the client tells TLS 1.2 from TLS 1.3 and a missing key
// share from a present one.
result<parsed_server_hello> parse_server_hello(std::span<const std::byte> body) {
    using out = parsed_server_hello;
    parsed_server_hello hello;
    codec::reader r(body);
    TLS_TRY(version, r.u16());
    hello.legacy_version = version;
    TLS_TRY(random, r.bytes(32));
    std::copy(random.begin(), random.end(), hello.random.begin());
    TLS_TRY(session_id, r.vec8());
    hello.session_id = copy(session_id);
    TLS_TRY(suite, r.u16());
    // Callers rely on this check when they dereference params_of for the parsed suite.
    if (!params_of(suite))
        return fail_with<out>("tls: server selected a cipher suite this client did not offer (0x" + upper_hex4(suite) + ")");
    hello.cipher_suite = suite;
    TLS_TRY(compression, r.u8());
    (void)compression;
    // Must be known before the extensions are read, because key_share has a different layout in a
    // retry.
    hello.is_hello_retry_request = std::equal(hello.random.begin(), hello.random.end(), hello_retry_request_marker.begin());
    // A TLS 1.2 ServerHello may end here, without an extension block.
    if (r.empty()) return hello;

    TLS_TRY(block, r.vec16());
    codec::reader e(block);
    while (!e.empty()) {
        TLS_TRY(type, e.u16());
        TLS_TRY(data, e.vec16());
        // With repeats refused, a later copy can't replace a value that was already read.
        if (std::find(hello.extensions.begin(), hello.extensions.end(), type) != hello.extensions.end())
            return fail_with<out>("tls: ServerHello repeats an extension");
        // Unknown types are recorded too, so the handlers can refuse extensions that the client
        // didn't ask for.
        hello.extensions.push_back(type);
        switch (type) {
            case extension_type::application_layer_protocol_negotiation: {
                auto name = single_alpn(data);
                if (!name) return unexpected(name.error());
                hello.alpn = std::move(*name);
                break;
            }
            case extension_type::encrypt_then_mac:
                if (!data.empty()) return fail_with<out>("tls: malformed encrypt_then_mac");
                hello.encrypt_then_mac = true;
                break;
            case extension_type::extended_master_secret:
                if (!data.empty()) return fail_with<out>("tls: malformed extended_master_secret");
                hello.extended_master_secret = true;
                break;
            case extension_type::pre_shared_key: {
                auto value = whole_u16(data);
                if (!value) return fail_with<out>("tls: malformed pre_shared_key");
                hello.selected_identity = *value;
                break;
            }
            case extension_type::supported_versions: {
                auto value = whole_u16(data);
                if (!value) return fail_with<out>("tls: malformed supported_versions");
                hello.selected_version = *value;
                break;
            }
            case extension_type::cookie: {
                codec::reader c(data);
                auto cookie = c.vec16();
                if (!cookie || cookie->empty() || !c.empty()) return fail_with<out>("tls: malformed cookie");
                hello.cookie = copy(*cookie);
                break;
            }
            case extension_type::key_share: {
                codec::reader k(data);
                TLS_TRY(group, k.u16());
                // A retry names only the group it wants, while a ServerHello gives the group and
                // then the server's share. They go to different fields so the two can't be
                // confused.
                if (hello.is_hello_retry_request) {
                    hello.selected_group = group;
                } else {
                    TLS_TRY(share, k.vec16());
                    hello.key_share_group = group;
                    hello.key_share = copy(share);
                }
                break;
            }
            case extension_type::renegotiation_info: {
                codec::reader c(data);
                auto value = c.vec8();
                if (!value || !c.empty()) return fail_with<out>("tls: malformed renegotiation_info");
                // An empty value is kept as present, since it differs from a missing extension:
                // handle_server_hello12 refuses only one that has content.
                hello.renegotiation_info = copy(*value);
                break;
            }
            default: break;
        }
    }
    return hello;
}

// The extension block has to fill the whole body, so bytes after it are an error. Only ALPN is
// interpreted; the other types are just listed.
result<encrypted_extensions> parse_encrypted_extensions(std::span<const std::byte> body) {
    using out = encrypted_extensions;
    encrypted_extensions result_value;
    codec::reader r(body);
    auto block = r.vec16();
    if (!block || !r.empty()) return fail_with<out>("tls: malformed EncryptedExtensions");
    codec::reader e(*block);
    while (!e.empty()) {
        TLS_TRY(type, e.u16());
        TLS_TRY(data, e.vec16());
        auto& seen = result_value.extensions;
        if (std::find(seen.begin(), seen.end(), type) != seen.end())
            return fail_with<out>("tls: EncryptedExtensions repeats an extension");
        seen.push_back(type);
        if (type == extension_type::application_layer_protocol_negotiation) {
            auto name = single_alpn(data);
            if (!name) return unexpected(name.error());
            result_value.alpn = std::move(*name);
        }
    }
    return result_value;
}

// Accepts only status type 1, OCSP, with a non-empty response that fills the rest of the body. The
// response itself is returned as raw bytes and not examined here.
result<std::vector<std::byte>> parse_certificate_status(std::span<const std::byte> body) {
    using out = std::vector<std::byte>;
    codec::reader r(body);
    auto type = r.u8();
    if (!type || *type != 1) return fail_with<out>("tls: a CertificateStatus that isn't OCSP");
    auto response = r.vec24();
    if (!response || response->empty() || !r.empty()) return fail_with<out>("tls: malformed CertificateStatus");
    return copy(*response);
}

// Reads the TLS 1.3 form, in which each certificate is followed by its own extensions. Entries
// keep their order on the wire, and allow_empty decides whether an empty list is a valid result or
// an error.
result<std::vector<certificate_entry>> parse_certificate_entries(std::span<const std::byte> body, bool allow_empty) {
    using out = std::vector<certificate_entry>;
    codec::reader r(body);
    TLS_TRY(context, r.vec8());
    (void)context;
    TLS_TRY(list, r.vec24());
    out entries;
    if (list.empty()) {
        if (allow_empty) return entries;
        return fail_with<out>("tls: empty Certificate message");
    }
    codec::reader l(list);
    while (!l.empty()) {
        TLS_TRY(data, l.vec24());
        TLS_TRY(extensions, l.vec16());
        certificate_entry entry{copy(data), std::nullopt};
        codec::reader e(extensions);
        while (!e.empty()) {
            auto type = e.u16();
            if (!type) return fail_with<out>("tls: malformed certificate extensions");
            auto value = e.vec16();
            if (!value) return fail_with<out>("tls: malformed certificate extensions");
            // A stapled OCSP response belongs to the certificate it follows, so it is stored in
            // that entry. Other extension types are skipped.
            if (*type == extension_type::status_request) {
                auto response = parse_certificate_status(*value);
                if (!response) return unexpected(response.error());
                entry.ocsp_response = std::move(*response);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The TLS 1.2 form has no request context and no extensions per certificate, so it is only a list
// of lengths and data. An empty list gives an empty vector, not an error.
result<std::vector<std::vector<std::byte>>> parse_certificate_message12(std::span<const std::byte> body) {
    using out = std::vector<std::vector<std::byte>>;
    codec::reader r(body);
    auto list = r.vec24();
    if (!list || !r.empty()) return fail_with<out>("tls: malformed Certificate");
    out certificates;
    codec::reader l(*list);
    while (!l.empty()) {
        TLS_TRY(data, l.vec24());
        certificates.push_back(copy(data));
    }
    return certificates;
}

result<certificate_request12> parse_certificate_request12(std::span<const std::byte> body) {
    const auto malformed = "tls: malformed CertificateRequest";
    codec::reader r(body);
    auto types = r.vec8();
    // A failed read passes an empty error down the chain, so testing the last result covers all
    // three vectors. The text of that error is not used.
    auto algorithms = types ? r.vec16() : result<std::span<const std::byte>>(unexpected(std::string()));
    auto authorities = algorithms ? r.vec16() : result<std::span<const std::byte>>(unexpected(std::string()));
    // The authorities are read only to check the form. The even size ensures that the loop below
    // can read whole pairs: 6 bytes give 3 schemes, and 5 are refused here.
    if (!authorities || !r.empty() || algorithms->size() % 2 != 0) return fail_with<certificate_request12>(malformed);
    certificate_request12 request{copy(*types), {}};
    codec::reader a(*algorithms);
    while (!a.empty()) request.signature_schemes.push_back(*a.u16());
    return request;
}

namespace {

// The signature algorithm and signature that end both kinds of ServerKeyExchange.
template <class Message>
result<Message> read_key_exchange_signature(codec::reader& r, Message message) {
    // Expects the reader to stand right behind the parameters. The signature must end the message,
    // so leftover bytes are refused.
    const auto malformed = "tls: malformed ServerKeyExchange signature";
    auto scheme = r.u16();
    if (!scheme) return unexpected(scheme.error());
    auto signature = r.vec16();
    if (!signature || !r.empty()) return fail_with<Message>(malformed);
    message.scheme = *scheme;
    message.signature = copy(*signature);
    return message;
}

}  // namespace

// Reads the elliptic-curve form. Type 3 means that the curve is given by its number, the only kind
// accepted here.
result<server_key_exchange> parse_server_key_exchange(std::span<const std::byte> body) {
    using out = server_key_exchange;
    codec::reader r(body);
    TLS_TRY(curve_type, r.u8());
    if (curve_type != 3) return fail_with<out>("tls: ServerKeyExchange is not for a named curve");
    TLS_TRY(group, r.u16());
    TLS_TRY(point, r.vec8());
    server_key_exchange message;
    message.group = group;
    message.public_key = copy(point);
    // The signature covers these exact bytes, so they are kept as received: type 1, group 2, point
    // length 1, then the point. A 32-byte x25519 point gives 36 bytes.
    message.params = copy(body.first(4 + point.size()));
    return read_key_exchange_signature(r, std::move(message));
}

result<server_key_exchange_dhe> parse_server_key_exchange_dhe(std::span<const std::byte> body) {
    using out = server_key_exchange_dhe;
    codec::reader r(body);
    auto p = r.vec16();
    // Each read runs only if the one before it succeeded, and a failure is handed on, so ys alone
    // has to be tested.
    auto g = p ? r.vec16() : p;
    auto ys = g ? r.vec16() : g;
    if (!ys) return fail_with<out>("tls: malformed DHE ServerKeyExchange");
    server_key_exchange_dhe message;
    message.p = copy(*p);
    message.g = copy(*g);
    message.ys = copy(*ys);
    // Taken before the signature is read, while the position still marks the end of the
    // parameters. With p and ys of 256 bytes and g of 1, that is 513 bytes and three 2-byte
    // lengths, 519 in all.
    message.params = copy(body.first(r.position()));
    return read_key_exchange_signature(r, std::move(message));
}

// The scheme is returned as the server sent it; handle_certificate_verify passes it on together
// with the signature when it checks them against the leaf.
result<certificate_verify> parse_certificate_verify(std::span<const std::byte> body) {
    codec::reader r(body);
    TLS_TRY(scheme, r.u16());
    TLS_TRY(signature, r.vec16());
    return certificate_verify{scheme, copy(signature)};
}

}  // namespace ze::networking::protocol::tls
