// Any bytes either read or fail with an "asn1: " text; every element read lies inside
// the input, and constructed elements are walked recursively with every typed reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "networking/crypto/der.hpp"

using namespace ze::networking::crypto::asn1;

namespace {

// Aborting is how a broken rule reaches the fuzzer, which reports the input as a crash.
void check_error(const std::string& e) {
    if (!std::string_view(e).starts_with("asn1: ")) std::abort();
}

// Each read starts from a fresh reader, so failures do not affect one another; the offset is
// checked after a failure too.
template <class R>
void try_read(std::span<const std::byte> bytes, R read) {
    der_reader r(bytes);
    auto v = read(r);
    if (!v) check_error(v.error());
    if (r.pos > bytes.size()) std::abort();
}

// The typed readers try only the first element of bytes; the loop then steps over each sibling in
// turn.
void walk(std::span<const std::byte> bytes, int depth) {
    try_read(bytes, [](der_reader& r) { return r.read_integer_bytes(); });
    try_read(bytes, [](der_reader& r) { return r.read_small_integer(); });
    try_read(bytes, [](der_reader& r) { return r.read_object_identifier(); });
    try_read(bytes, [](der_reader& r) { return r.read_boolean(); });
    try_read(bytes, [](der_reader& r) { return r.read_time(); });
    try_read(bytes, [](der_reader& r) { return r.read_any_string(); });
    try_read(bytes, [](der_reader& r) {
        unsigned unused = 0;
        return r.read_bit_string(unused);
    });
    der_reader r(bytes);
    while (!r.exhausted()) {
        const std::size_t before = r.pos;
        auto t = r.read_tlv();
        if (!t) {
            check_error(t.error());
            return;
        }
        // Strict progress is also what ends the loop.
        if (r.pos <= before || r.pos > bytes.size()) std::abort();
        // raw must begin where the read began and value must end where it stopped.
        if (t->raw.data() != bytes.data() + before || t->raw.size() != r.pos - before) std::abort();
        if (t->value.data() + t->value.size() != bytes.data() + r.pos) std::abort();
        // The depth limit bounds the stack, since two bytes of input are enough for another level
        // of nesting.
        if (t->constructed && depth < 16) walk(t->value, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk(std::as_bytes(std::span(data, size)), 0);
    return 0;
}
