/*
 * Computes SHA-256 digests in hex over one running hash state. Texts go in with a single update,
 * files block by block through of_file and of_descriptor, and both end in hex(). System errors
 * become runtime_exception with the file's name and the system's reason.
 */
#include "ze/pm/model/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

std::string sha256::hex() {
    std::array<std::byte, 32> digest;
    state_.finish(digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::byte b : digest) {
        // High half first: the byte 0xba gives "b", then "a", so 32 bytes make 64 digits.
        out.push_back(digits[static_cast<unsigned>(b) >> 4]);
        out.push_back(digits[static_cast<unsigned>(b) & 0xf]);
    }
    return out;
}

std::string sha256::of(std::string_view bytes) {
    sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

std::string sha256::of_file(const std::filesystem::path& path) {
    int fd;
    do {
        // A signal can interrupt open() before it succeeds; that is no failure of the file, so it
        // is tried again.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw runtime_exception("Cannot open {} to compute its SHA-256 digest: {}", path,
                                std::error_code(errno, std::generic_category()).message());
    }
    // Closes the descriptor on return and also when of_descriptor throws. of_descriptor itself
    // leaves its descriptor open, for the caller to close.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    return of_descriptor(fd, path);
}

std::string sha256::of_descriptor(int fd, const std::filesystem::path& shown) {
    constexpr std::size_t block = 65536;
    auto buffer = std::make_unique_for_overwrite<char[]>(block);  // no need to clear what read() fills
    sha256 digest;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), block);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A digest of what was read so far would pass for the digest of the file.
            throw runtime_exception("Cannot read {} to compute its SHA-256 digest: {}", shown,
                                    std::error_code(errno, std::generic_category()).message());
        }
        if (got == 0) break;
        // read() may return less than a block, so only the bytes it delivered are hashed.
        digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    return digest.hex();
}

}  // namespace ze::pm
