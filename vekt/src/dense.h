// The dot product of two float32 vectors, the one numeric primitive of the HNSW index.
// dot() picks a kernel at run time from the length and the processor's features.
#pragma once

#include <span>

namespace vekt {

// Both inputs must have the same length; a mismatch throws std::logic_error
// "vekt::dot: slice length mismatch (A vs B)".
float dot(std::span<const float> a, std::span<const float> b);

}  // namespace vekt
