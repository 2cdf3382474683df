#include "vekt/src/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vekt::detail {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// The XCR0 register: which register states the operating system saves and restores. Read with the
// instruction itself so that this file needs no extra target flags.
std::uint64_t read_xcr0() {
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

std::uint32_t detect() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const bool fma = (ecx & bit_FMA) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool f16c = (ecx & bit_F16C) != 0;
    if (!osxsave || !avx) return 0;

    const std::uint64_t xcr0 = read_xcr0();
    constexpr std::uint64_t kAvxState = 0x6;      // SSE and upper halves of the YMM registers
    constexpr std::uint64_t kAvx512State = 0xE0;  // opmask registers, upper ZMM0-15, ZMM16-31
    if ((xcr0 & kAvxState) != kAvxState) return 0;

    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    bool avx2 = false, avx512f = false;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        avx2 = (ebx & bit_AVX2) != 0;
        avx512f = (ebx & bit_AVX512F) != 0;
    }

    std::uint32_t features = 0;
    if (avx2) features |= kAvx2;
    if (fma) features |= kFma;
    if (avx512f && fma && f16c && (xcr0 & kAvx512State) == kAvx512State) features |= kAvx512f;
    return features;
}
#else
std::uint32_t detect() { return 0; }
#endif

// Two threads may detect at once on first use; both store the same value.
std::atomic<std::uint32_t> detected_word{0};

std::uint32_t load_detected() {
    std::uint32_t word = detected_word.load(std::memory_order_relaxed);
    if (word == 0) {
        word = detect() | kKnown;
        detected_word.store(word, std::memory_order_relaxed);
    }
    return word;
}

// The features a level needs, and those it lets dispatch use.
std::uint32_t required_features(Level level) {
    switch (level) {
        case Level::Scalar: return 0;
        case Level::Avx2: return kAvx2Fma;
        case Level::Avx512: return kAvx512f;
    }
    return 0;
}

std::uint32_t allowed_features(Level level) {
    switch (level) {
        case Level::Scalar: return 0;
        case Level::Avx2: return kAvx2Fma;
        case Level::Avx512: return kAvx2Fma | kAvx512f;
    }
    return 0;
}

}  // namespace

[[gnu::visibility("hidden")]] std::atomic<std::uint32_t> feature_word{0};

std::uint32_t fill_feature_word() {
    const std::uint32_t word = load_detected();
    feature_word.store(word, std::memory_order_relaxed);
    return word;
}

std::uint32_t detected_features() { return load_detected() & ~kKnown; }

bool force_level(Level level) {
    const std::uint32_t detected = load_detected();
    const std::uint32_t required = required_features(level);
    if ((detected & required) != required) return false;
    feature_word.store((detected & allowed_features(level)) | kKnown, std::memory_order_relaxed);
    return true;
}

void reset_level() { feature_word.store(load_detected(), std::memory_order_relaxed); }

}  // namespace vekt::detail
