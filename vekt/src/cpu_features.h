// Processor features that the dot kernels need, detected once per process and cached in one word.
// Tests and benchmarks can cap the level that dispatch may use, to reach every kernel on one machine.
#pragma once

#include <atomic>
#include <cstdint>

namespace vekt::detail {

// Bits of the feature word.
inline constexpr std::uint32_t kAvx2 = 1u << 0;
inline constexpr std::uint32_t kFma = 1u << 1;
inline constexpr std::uint32_t kAvx512f = 1u << 2;
// What the AVX2 kernels need.
inline constexpr std::uint32_t kAvx2Fma = kAvx2 | kFma;

// The cached word that dispatch reads with one relaxed load: the features dispatch may use (those the
// processor and the operating system provide, reduced to the forced level while one is set) plus a
// bit that marks it as filled. Zero until the first use.
[[gnu::visibility("hidden")]] extern std::atomic<std::uint32_t> feature_word;
inline constexpr std::uint32_t kKnown = 1u << 31;

// Runs the detection, fills feature_word and returns it.
[[gnu::cold]] std::uint32_t fill_feature_word();

// The features dispatch may use, detected on the first call of the process: one relaxed load after it.
inline std::uint32_t dispatch_features() {
    std::uint32_t word = feature_word.load(std::memory_order_relaxed);
    if (word == 0) [[unlikely]]
        word = fill_feature_word();
    return word & ~kKnown;
}

// The features the processor and the operating system provide, whatever level is forced.
std::uint32_t detected_features();

enum class Level { Scalar, Avx2, Avx512 };

// Lets dispatch use at most `level`. Returns false, changing nothing, when the machine lacks it.
// Not meant to race with dot() on other threads.
bool force_level(Level level);

// Back to every detected feature.
void reset_level();

}  // namespace vekt::detail
