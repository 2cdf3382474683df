// The dot kernel for x86-64 processors with AVX-512F: 16 float32 lanes, four accumulators.
// Call it only when the processor has the feature; dot() dispatches to it.
#pragma once

#include <span>

namespace vekt::detail {

// Uses the shorter of the two lengths; returns +0.0 for a length of 0.
float dot_avx512(std::span<const float> a, std::span<const float> b);

}  // namespace vekt::detail
