#include "halvern/src/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using halvern::random::Generator;

TEST(Random, SameSeedSameStreamAndThreadsDiffer) {
    Generator a(42), b(42), c(43);
    for (int i = 0; i < 100; ++i) {
        const auto x = a.next();
        EXPECT_EQ(x, b.next());
        EXPECT_NE(x, c.next());
    }
    halvern::random::detail::seed_thread_generator(7);
    const auto here = halvern::random::thread_generator().next();
    EXPECT_EQ(here, Generator(7).next());
    std::uint64_t there = here;
    std::thread([&] { there = halvern::random::thread_generator().next(); }).join();
    EXPECT_NE(there, here);  // another thread draws its own OS seed
}

// Chi-square statistic of observed counts against a uniform expectation.
double chi_square(const std::vector<int>& counts, double expected) {
    double sum = 0.0;
    for (int c : counts) sum += (c - expected) * (c - expected) / expected;
    return sum;
}

TEST(Random, UniformBelowIsUniformAndInRange) {
    Generator rng(1);
    // A bound that does not divide 2^64, so a biased reduction would show.
    for (std::uint64_t bound : {1ULL, 3ULL, 10ULL, 7919ULL}) {
        std::vector<int> counts(bound, 0);
        const int draws = 2000 * static_cast<int>(std::min<std::uint64_t>(bound, 50));
        for (int i = 0; i < draws; ++i) {
            const auto x = rng.uniform_below(bound);
            ASSERT_LT(x, bound);
            if (bound <= 50) ++counts[x];
        }
        if (bound > 1 && bound <= 50) {
            // 99.9% quantile of chi-square with bound-1 degrees of freedom stays below 3 * (bound - 1) + 20.
            EXPECT_LT(chi_square(counts, draws / static_cast<double>(bound)), 3.0 * (bound - 1) + 20);
        }
    }
    double sum = 0.0;
    for (int i = 0; i < 100000; ++i) {
        const double u = rng.uniform01();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
    }
    EXPECT_NEAR(sum / 100000, 0.5, 0.01);
}

TEST(Random, ShuffleGivesEveryPermutationEvenly) {
    Generator rng(5);
    std::map<std::array<int, 4>, int> seen;
    const int draws = 24000;
    for (int i = 0; i < draws; ++i) {
        std::array<int, 4> items{0, 1, 2, 3};
        rng.shuffle(std::span<int>(items));
        ++seen[items];
    }
    ASSERT_EQ(seen.size(), 24u);
    std::vector<int> counts;
    for (const auto& [perm, count] : seen) counts.push_back(count);
    EXPECT_LT(chi_square(counts, draws / 24.0), 60.0);  // 23 degrees of freedom
}

}  // namespace
