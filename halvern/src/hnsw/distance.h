// The index's one distance, d(a, b) = 1 - dot(a, b) in float32, and the order in which distances are
// ranked. Vectors are not normalised, so d is the cosine distance only for unit-length vectors.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "vekt/src/dense.h"

namespace halvern {

inline float distance(std::span<const float> a, std::span<const float> b) { return 1.0f - vekt::dot(a, b); }

// A node id with its distance to the query of the moment.
struct Neighbor {
    std::uint32_t id;
    float distance;
};

// Ranking key of a distance: the IEEE total order (-0.0 before +0.0), except that every NaN, whatever
// its sign bit, ranks after +infinity. A NaN from inf*0 or inf-inf carries the sign bit and would
// otherwise sort as the nearest of all.
inline std::uint32_t rank_key(float d) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(d);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return 0xffffffffu;
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

inline bool ranks_before(float a, float b) { return rank_key(a) < rank_key(b); }

// Whether `candidate` may take the place of `incumbent` in a bounded search: strictly nearer, or a number
// where the incumbent is NaN (a NaN never compares, so it would otherwise block the place for good).
inline bool displaces(float candidate, float incumbent) {
    return candidate < incumbent || (incumbent != incumbent && candidate == candidate);
}

}  // namespace halvern
