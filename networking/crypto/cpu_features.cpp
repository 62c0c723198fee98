/*
 * Finds out which x86 instruction sets the processor offers and tells callers which code paths may
 * run. Detection happens once, on first use, and its results are cached in function-local statics.
 * Two kinds of run-time control sit on top: a process-wide switch that makes the AES, CLMUL and
 * AVX queries answer false, and one atomic engine choice each for SHA-256 and SHA-512, which that
 * switch does not touch.
 */
#include "networking/crypto/cpu_features.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PELK_CRYPTO_X86 1
#endif

namespace ze::networking::crypto::detail {

namespace {

struct cpuid_flags {
    bool sse2 = false, ssse3 = false, sse41 = false, aes = false, pclmul = false, sha = false;
};

cpuid_flags read_cpuid() noexcept {
    cpuid_flags flags;
#ifdef PELK_CRYPTO_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Without leaf 1 all flags keep their false defaults, so callers end up on portable code.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return flags;
    flags.sse2 = edx & (1u << 26);
    flags.ssse3 = ecx & (1u << 9);
    flags.sse41 = ecx & (1u << 19);
    flags.aes = ecx & (1u << 25);
    flags.pclmul = ecx & (1u << 1);
    // Leaf 7 overwrites the same four registers, so the leaf 1 bits must be extracted before this
    // call.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) flags.sha = ebx & (1u << 29);
#endif
    return flags;
}

const cpuid_flags& cpu() noexcept {
    static const cpuid_flags flags = read_cpuid();
    return flags;
}

std::atomic<bool> portable_only{false};

}  // namespace

bool aesni_present() noexcept {
    // Only the hardware answer is cached; the switch is loaded on each call, so turning it on or
    // off takes effect at the next query.
    static const bool present = cpu().aes && cpu().sse2;
    return present && !portable_only.load(std::memory_order_relaxed);
}

bool clmul_present() noexcept {
    static const bool present = cpu().pclmul && cpu().ssse3;
    return present && !portable_only.load(std::memory_order_relaxed);
}

bool sha_present() noexcept {
    static const bool present = cpu().sha && cpu().ssse3 && cpu().sse41;
    return present;
}

bool avx2_present() noexcept {
#ifdef PELK_CRYPTO_X86
    // Unlike a bare CPUID bit, this builtin also accounts for the operating system saving the wide
    // registers.
    static const bool present = __builtin_cpu_supports("avx2");
#else
    constexpr bool present = false;
#endif
    return present && !portable_only.load(std::memory_order_relaxed);
}

bool avx512vl_present() noexcept {
#ifdef PELK_CRYPTO_X86
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    constexpr bool present = false;
#endif
    return present && !portable_only.load(std::memory_order_relaxed);
}

// Returns the previous setting, so a caller can put it back afterwards.
bool use_portable_only(bool on) noexcept { return portable_only.exchange(on); }

namespace {

std::atomic<sha256_engine>& engine() noexcept {
    // Initialised on the first call, even when that call is an exchange, which then returns the
    // detected default.
    static std::atomic<sha256_engine> current{sha_present() ? sha256_engine::x86_sha : sha256_engine::portable};
    return current;
}

}  // namespace

bool sha256_engine_supported(sha256_engine e) noexcept { return e == sha256_engine::portable || sha_present(); }

// Stores e without testing it against the processor; callers ask sha256_engine_supported first.
sha256_engine sha256_use_engine(sha256_engine e) noexcept { return engine().exchange(e); }

sha256_engine sha256_current_engine() noexcept { return engine().load(std::memory_order_relaxed); }

namespace {

bool sha512_avx2_present() noexcept {
#ifdef PELK_CRYPTO_X86
    static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("bmi2");
#else
    constexpr bool present = false;
#endif
    return present;
}

bool sha512_avx512_present() noexcept {
#ifdef PELK_CRYPTO_X86
    static const bool present =
        sha512_avx2_present() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    constexpr bool present = false;
#endif
    return present;
}

std::atomic<sha512_engine>& engine512() noexcept {
    // Widest first: a processor with AVX-512 also passes the AVX2 test, so the reverse order would
    // never pick avx512.
    static std::atomic<sha512_engine> current{sha512_avx512_present() ? sha512_engine::avx512
                                              : sha512_avx2_present() ? sha512_engine::avx2
                                                                      : sha512_engine::portable};
    return current;
}

}  // namespace

bool sha512_engine_supported(sha512_engine e) noexcept {
    switch (e) {
    case sha512_engine::portable:
        return true;
    case sha512_engine::avx2:
        return sha512_avx2_present();
    case sha512_engine::avx512:
        return sha512_avx512_present();
    }
    // Reached only by a value that matches no case above.
    return false;
}

sha512_engine sha512_use_engine(sha512_engine e) noexcept { return engine512().exchange(e); }

sha512_engine sha512_current_engine() noexcept { return engine512().load(std::memory_order_relaxed); }

}  // namespace ze::networking::crypto::detail
