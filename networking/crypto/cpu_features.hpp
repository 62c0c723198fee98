#pragma once
// The processor instructions the primitives use when present, read once from CPUID.
namespace ze::networking::crypto::detail {

// AES-NI with SSE2.
bool aesni_present() noexcept;
// PCLMULQDQ with SSSE3.
bool clmul_present() noexcept;
// The SHA extensions with SSSE3 and SSE4.1 (SHA-256 compression).
bool sha_present() noexcept;
// AVX2, and AVX-512F with VL, with the system saving their registers (ChaCha20).
bool avx2_present() noexcept;
bool avx512vl_present() noexcept;

// Tests, the constant-time check and benchmarks compare each accelerated path with its
// portable twin: while set, aesni_present(), clmul_present(), avx2_present() and
// avx512vl_present() report false. Returns the previous setting.
bool use_portable_only(bool on) noexcept;

// The SHA-256 compression engine, chosen on first use; switchable to compare them.
enum class sha256_engine { portable, x86_sha };

bool sha256_engine_supported(sha256_engine engine) noexcept;
// Makes every SHA-256 digest use the engine from now on and returns the one used before.
// The engine must be supported.
sha256_engine sha256_use_engine(sha256_engine engine) noexcept;
sha256_engine sha256_current_engine() noexcept;

// The same for SHA-384 and SHA-512: the portable code, or its message schedule computed
// with AVX2 or with AVX-512VL's rotates (both with BMI2 for the rounds). The fastest the
// processor has is the default.
enum class sha512_engine { portable, avx2, avx512 };

bool sha512_engine_supported(sha512_engine engine) noexcept;
sha512_engine sha512_use_engine(sha512_engine engine) noexcept;
sha512_engine sha512_current_engine() noexcept;

}  // namespace ze::networking::crypto::detail
