// The dot product of two float32 vectors, the one numeric primitive of the HNSW index.
// dot() picks a kernel at run time from the length and the processor's features, so results may
// differ in the last bits between machines and between lengths.
#pragma once

#include <span>

namespace vekt {

// Both inputs must have the same length; a mismatch throws std::logic_error
// "vekt::dot: slice length mismatch (A vs B)". Empty inputs give -0.0.
float dot(std::span<const float> a, std::span<const float> b);

namespace detail {

// The portable path: a sum from -0.0, left to right, each product rounded before it is added.
// Uses the shorter of the two lengths.
float dot_scalar(std::span<const float> a, std::span<const float> b);

}  // namespace detail
}  // namespace vekt
