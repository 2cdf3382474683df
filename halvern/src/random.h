// The per-thread pseudo-random generator shared by the index's level draw and the analysis library:
// a xoshiro256** stream seeded per thread (and anew in a forked child) from the operating system, with
// uniform integer draws, uniform draws in [0, 1) and shuffling.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace halvern::random {

// xoshiro256**: 256 bits of state, period 2^256 - 1, fast and statistically strong for simulation.
class Generator {
public:
    // Expands one 64-bit seed into the full state with splitmix64, so any seed (zero too) is usable.
    explicit Generator(std::uint64_t seed);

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

    // A uniform integer in [0, bound); bound must be positive. Unbiased (multiply-and-reject).
    std::uint64_t uniform_below(std::uint64_t bound) {
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
        auto low = static_cast<std::uint64_t>(product);
        if (low < bound) {
            const std::uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * bound;
                low = static_cast<std::uint64_t>(product);
            }
        }
        return static_cast<std::uint64_t>(product >> 64);
    }

    // A uniform double in [0, 1) on the grid of 2^-53.
    double uniform01() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // A uniformly random permutation of all positions (Fisher-Yates).
    template <class T>
    void shuffle(std::span<T> items) {
        for (std::size_t i = items.size(); i > 1; --i) {
            const auto j = static_cast<std::size_t>(uniform_below(i));
            std::swap(items[i - 1], items[j]);
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t state_[4];
};

// The calling thread's generator, seeded from std::random_device on the thread's first use, and again
// on first use in a child process after fork, so that forked workers draw streams of their own.
Generator& thread_generator();

namespace detail {
// Restarts the calling thread's generator from a fixed seed, so C++ tests can replay a stream.
void seed_thread_generator(std::uint64_t seed);
}  // namespace detail

}  // namespace halvern::random
