// The random level of a new node: a geometric draw from the calling thread's generator, which is seeded
// from the operating system when the thread first draws.
#pragma once

#include <cstdint>
#include <span>

namespace halvern {

// Draws the next level from the calling thread's generator.
std::uint8_t draw_level(double level_multiplier);

// Creates the calling thread's draw state (its generator, seeded, and its queue of test draws) ahead of
// its first draw.
void prepare_level_draws();

namespace detail {

// Level of one raw 64-bit draw x: floor(-ln(u) * multiplier) with u = (x >> 11) * 2^-53, saturated to
// 0..255 in float64 (NaN and negative values give 0).
std::uint8_t level_from_draw(std::uint64_t x, double level_multiplier);

// Test seams, for the calling thread only: restart the generator from a seed, and queue raw draws that
// the next level draws take before they return to the generator.
void seed_level_generator(std::uint64_t seed);
void queue_level_draws(std::span<const std::uint64_t> draws);

}  // namespace detail

}  // namespace halvern
