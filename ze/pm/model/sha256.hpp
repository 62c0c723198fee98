#pragma once
// SHA-256 (FIPS 180-4) of texts and files, as 64 lower-case hexadecimal digits. Digests
// decide whether cached results are still valid and identify files and secrets.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "networking/crypto/cpu_features.hpp"
#include "networking/crypto/hash.hpp"

namespace ze::pm {

class sha256 {
public:
    // Appends the bytes to the digest; calls chain.
    sha256& update(std::string_view bytes) noexcept {
        state_.update(std::as_bytes(std::span(bytes)));
        return *this;
    }
    // Finishes the digest and returns it in hex; the object is fresh again afterwards.
    std::string hex();

    static std::string of(std::string_view bytes);
    // The digest of the file's whole contents. Throws runtime_exception when the file
    // can't be opened or a read fails, so that no digest of partial data is ever given.
    static std::string of_file(const std::filesystem::path& path);
    // The digest of the rest of an open file, read from where it stands in blocks: a file
    // of any size costs one block of memory. shown: the file's name in errors.
    static std::string of_descriptor(int fd, const std::filesystem::path& shown);

private:
    ze::networking::crypto::hash<ze::networking::crypto::hash_id::sha256> state_;
};

namespace detail {

// The compression engines (portable code, and the CPU's SHA instructions where it has
// them) live with the cryptography; these name them for comparing the engines.
using ze::networking::crypto::detail::sha256_engine;
using ze::networking::crypto::detail::sha256_engine_supported;
using ze::networking::crypto::detail::sha256_use_engine;

}  // namespace detail

}  // namespace ze::pm
