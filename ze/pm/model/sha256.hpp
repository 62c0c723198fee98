#pragma once
// SHA-256 (FIPS 180-4) of texts and files, as 64 lower-case hexadecimal digits. Digests
// decide whether cached results are still valid and identify files and secrets.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ze::pm {

class sha256 {
public:
    sha256() noexcept { reset(); }

    // Appends the bytes to the digest; calls chain.
    sha256& update(std::string_view bytes) noexcept;
    // Finishes the digest and returns it in hex; the object is fresh again afterwards.
    std::string hex();

    static std::string of(std::string_view bytes);
    // The digest of the file's whole contents. Throws runtime_exception when the file
    // can't be opened or a read fails, so that no digest of partial data is ever given.
    static std::string of_file(const std::filesystem::path& path);

private:
    void reset() noexcept;

    std::uint32_t state_[8];
    unsigned char buffer_[64];
    std::uint64_t buffered_;  // bytes in buffer_, 0 to 63 between calls
    std::uint64_t total_;     // bytes fed so far
};

namespace detail {

// The compression functions: portable code, and the CPU's SHA instructions where it has
// them. The best one the CPU supports is chosen on first use.
enum class sha256_engine { portable, x86_sha };

bool sha256_engine_supported(sha256_engine engine) noexcept;
// Makes every digest use the engine from now on and returns the one used before; for
// comparing the engines. The engine must be supported.
sha256_engine sha256_use_engine(sha256_engine engine) noexcept;

}  // namespace detail

}  // namespace ze::pm
