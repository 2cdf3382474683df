#include "halvern/src/hnsw/level.h"

#include <cmath>
#include <deque>
#include <random>

namespace halvern {

namespace {

// xoshiro256**: small, fast and of good quality; one per thread.
class Generator {
public:
    Generator() {
        std::random_device os;
        std::uint64_t seed = (std::uint64_t{os()} << 32) ^ os();
        reseed(seed);
    }

    void reseed(std::uint64_t seed) {
        // splitmix64 spreads one seed over the four state words, which are then never all zero.
        for (std::uint64_t& word : state_) {
            seed += 0x9e3779b97f4a7c15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    std::deque<std::uint64_t> queued;

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

Generator& thread_generator() {
    thread_local Generator generator;
    return generator;
}

}  // namespace

std::uint8_t draw_level(double level_multiplier) {
    Generator& g = thread_generator();
    std::uint64_t x;
    if (g.queued.empty()) {
        x = g.next();
    } else {
        x = g.queued.front();
        g.queued.pop_front();
    }
    return detail::level_from_draw(x, level_multiplier);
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
    Generator& g = thread_generator();
    g.reseed(seed);
    g.queued.clear();
}

void queue_level_draws(std::span<const std::uint64_t> draws) {
    Generator& g = thread_generator();
    g.queued.insert(g.queued.end(), draws.begin(), draws.end());
}

}  // namespace detail

}  // namespace halvern
