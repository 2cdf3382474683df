// Processor features that the dot kernels need, detected once per process and cached in one word.
// Tests and benchmarks can cap the level that dispatch may use, to reach every kernel on one machine.
#pragma once

#include <cstdint>

namespace vekt::detail {

// Bits of the feature word.
inline constexpr std::uint32_t kAvx2 = 1u << 0;
inline constexpr std::uint32_t kFma = 1u << 1;
inline constexpr std::uint32_t kAvx512f = 1u << 2;

// The features that dispatch may use: those the processor and the operating system provide, reduced
// to the forced level while one is set. The first call runs the detection.
std::uint32_t cpu_features();

// The features the processor and the operating system provide, whatever level is forced.
std::uint32_t detected_features();

enum class Level { Scalar, Avx2, Avx512 };

// Lets dispatch use at most `level`. Returns false, changing nothing, when the machine lacks it.
// Not meant to race with dot() on other threads.
bool force_level(Level level);

// Back to every detected feature.
void reset_level();

}  // namespace vekt::detail
