#include "halvern/src/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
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

TEST(Random, ForkedChildrenDrawFreshStreams) {
    // Even a fixed seed in the parent must not carry over into its children.
    halvern::random::detail::seed_thread_generator(11);
    (void)halvern::random::thread_generator().next();
    std::vector<std::uint64_t> firsts;
    for (int child = 0; child < 4; ++child) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::uint64_t x = halvern::random::thread_generator().next();
            const bool written = write(pipe_ends[1], &x, sizeof x) == sizeof x;
            _exit(written ? 0 : 1);
        }
        close(pipe_ends[1]);
        std::uint64_t x = 0;
        EXPECT_EQ(read(pipe_ends[0], &x, sizeof x), static_cast<ssize_t>(sizeof x));
        close(pipe_ends[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        firsts.push_back(x);
    }
    firsts.push_back(halvern::random::thread_generator().next());  // the parent goes on with its stream
    Generator replay(11);
    (void)replay.next();
    EXPECT_EQ(firsts.back(), replay.next());
    // 64-bit values from independent seeds: a repeat among five is a 2^-60 event.
    const std::set<std::uint64_t> distinct(firsts.begin(), firsts.end());
    EXPECT_EQ(distinct.size(), firsts.size());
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
