#include "halvern/src/hnsw/level.h"

#include <cmath>
#include <deque>

#include "halvern/src/random.h"

namespace halvern {

namespace {

// Draws queued by tests are served before the thread's generator.
thread_local std::deque<std::uint64_t> queued_draws;

}  // namespace

std::uint8_t draw_level(double level_multiplier) {
    std::uint64_t x;
    if (queued_draws.empty()) {
        x = random::thread_generator().next();
    } else {
        x = queued_draws.front();
        queued_draws.pop_front();
    }
    return detail::level_from_draw(x, level_multiplier);
}

void prepare_level_draws() {
    random::thread_generator();
    static_cast<void>(queued_draws.empty());
}

namespace detail {

std::uint8_t level_from_draw(std::uint64_t x, double level_multiplier) {
    const double u = static_cast<double>(x >> 11) * 0x1p-53;
    const double r = std::floor(-std::log(u) * level_multiplier);
    // Saturate in float64: converting NaN or an out-of-range value to an integer is undefined.
    if (!(r >= 0.0)) return 0;
    if (r >= 255.0) return 255;
    return static_cast<std::uint8_t>(r);
}

void seed_level_generator(std::uint64_t seed) {
    random::detail::seed_thread_generator(seed);
    queued_draws.clear();
}

void queue_level_draws(std::span<const std::uint64_t> draws) {
    queued_draws.insert(queued_draws.end(), draws.begin(), draws.end());
}

}  // namespace detail

}  // namespace halvern
