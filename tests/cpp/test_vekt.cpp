// The dot kernels against a double-accumulated reference and against a lane-by-lane model of their
// summation order, the dispatch rule under every feature level the machine has, and input edges.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/levels.h"
#include "vekt/src/cpu_features.h"
#include "vekt/src/dense.h"

#if defined(__x86_64__)
#include "vekt/src/arch/x86_64/dot_avx2.h"
#include "vekt/src/arch/x86_64/dot_avx512.h"
#endif

namespace {

using Span = std::span<const float>;
using vekt::detail::Level;

// Dispatch stands for the public vekt::dot, which picks one of the other three paths by length and
// feature level.
enum class Kernel { Scalar, Avx2, Avx512, Dispatch };

// "?" is returned only for a value outside the four enumerators.
const char* kernel_name(Kernel k) {
    switch (k) {
        case Kernel::Scalar: return "Scalar";
        case Kernel::Avx2: return "Avx2";
        case Kernel::Avx512: return "Avx512";
        case Kernel::Dispatch: return "Dispatch";
    }
    return "?";
}

// gtest finds this overload by argument lookup and uses it to print parameters by name in failure
// messages.
void PrintTo(Kernel k, std::ostream* os) { *os << kernel_name(k); }

// The AVX2 path needs both the AVX2 and FMA bits; Scalar and Dispatch count as present everywhere.
bool machine_has(Kernel k) {
    const std::uint32_t f = vekt::detail::detected_features();
    switch (k) {
        case Kernel::Avx2: return (f & vekt::detail::kAvx2) && (f & vekt::detail::kFma);
        case Kernel::Avx512: return (f & vekt::detail::kAvx512f) != 0;
        default: return true;
    }
}

// On builds for other processors the two x86 cases leave the switch and reach the throw.
float run(Kernel k, Span a, Span b) {
    switch (k) {
        case Kernel::Scalar: return vekt::detail::dot_scalar(a, b);
#if defined(__x86_64__)
        case Kernel::Avx2: return vekt::detail::dot_avx2(a, b);
        case Kernel::Avx512: return vekt::detail::dot_avx512(a, b);
#else
        case Kernel::Avx2:
        case Kernel::Avx512: break;
#endif
        case Kernel::Dispatch: return vekt::dot(a, b);
    }
    throw std::logic_error("kernel not built for this processor");
}

// Comparing bit patterns tells -0 from +0, which EXPECT_EQ on floats would call equal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Each float product is exact in double, since two 24-bit significands need at most 48 of its 53
// bits, so only the additions round; b must be at least as long as a.
double reference(Span a, Span b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

// Values spread over several binades, so that summation orders visibly differ.
std::vector<float> random_vector(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> v(n);
    for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
}

// The summation orders the kernels promise, written lane by lane with a correctly rounded fmaf.
float hsum(std::span<const float> lanes) {
    // Halves the lane count until four remain, adding lane k + half into lane k, then pairs lanes
    // 0 with 2 and 1 with 3, as the kernels' horizontal_sum does; it is called only with 8 or 16
    // lanes, so 16 goes to 8 and then to 4.
    std::vector<float> v(lanes.begin(), lanes.end());
    while (v.size() > 4) {
        const std::size_t half = v.size() / 2;
        for (std::size_t k = 0; k < half; ++k) v[k] = v[k] + v[k + half];
        v.resize(half);
    }
    return (v[0] + v[2]) + (v[1] + v[3]);
}

// Adds the four accumulators lane by lane as (acc0 + acc1) + (acc2 + acc3), the order the kernels
// use to form main.
template <std::size_t W>
std::array<float, W> combine(const std::array<std::array<float, W>, 4>& acc) {
    std::array<float, W> main{};
    for (std::size_t l = 0; l < W; ++l) main[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    return main;
}

// Blocks of 32 feed four 8-lane accumulators, accumulator j taking elements 8j to 8j + 7 of each
// block; the rest goes in 8-element chunks to one tail, and the last n % 8 elements are added
// singly after both horizontal sums. For n = 100, three blocks cover 0 to 95, no chunk fits, and
// 96 to 99 are added one by one.
float model_avx2(Span a, Span b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    std::array<std::array<float, 8>, 4> acc{};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t l = 0; l < 8; ++l) acc[j][l] = std::fmaf(a[i + 8 * j + l], b[i + 8 * j + l], acc[j][l]);
    const auto main = combine(acc);
    std::array<float, 8> tail{};
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) tail[l] = std::fmaf(a[i + l], b[i + l], tail[l]);
    float total = hsum(main) + hsum(tail);
    // Each leftover product is rounded on its own before the add, unlike the fused steps above.
    for (; i < n; ++i) total = total + a[i] * b[i];
    return total;
}

// Blocks of 64 feed four 16-lane accumulators and leftovers go in 16-element chunks to a tail, the
// last chunk zero-padded, so nothing is added singly. For n = 100: one block, chunks at 64 and 80,
// and a padded chunk holding 96 to 99.
float model_avx512(Span a, Span b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    std::array<std::array<float, 16>, 4> acc{};
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t l = 0; l < 16; ++l)
                acc[j][l] = std::fmaf(a[i + 16 * j + l], b[i + 16 * j + l], acc[j][l]);
    const auto main = combine(acc);
    // Returning before the tail matches the kernel's early return; adding an all-zero tail's +0
    // would turn a -0 sum into +0 and change the bits.
    if (i == n) return hsum(main);
    std::array<float, 16> tail{};
    for (; i < n; i += 16)
        for (std::size_t l = 0; l < 16; ++l) {
            const bool inside = i + l < n;  // the last chunk is zero-padded
            tail[l] = std::fmaf(inside ? a[i + l] : 0.0f, inside ? b[i + l] : 0.0f, tail[l]);
        }
    return hsum(main) + hsum(tail);
}

float model(Kernel k, Span a, Span b) {
    switch (k) {
        case Kernel::Avx2: return model_avx2(a, b);
        case Kernel::Avx512: return model_avx512(a, b);
        default: {
            // Starting from -0 leaves the first product unchanged, since -0 + x is x, and gives -0
            // for empty input, as the empty-input test expects of dot_scalar.
            float s = -0.0f;
            for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s = s + a[i] * b[i];
            return s;
        }
    }
}

// Lengths 0 to 200 hit every remainder modulo 8, 16, 32 and 64 at least three times; the extra
// lengths sit on and beside larger block multiples.
std::vector<std::size_t> test_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {255, 256, 257, 1000, 1023, 1024, 1025, 1536, 4099, 100003}) lengths.push_back(n);
    return lengths;
}

// A vector placed so that its last element ends a readable page and the next page is inaccessible:
// a kernel that reads one float too far faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t max_floats) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the data up to whole pages and maps one more page after it; with 4096-byte pages,
        // 256 floats (1024 bytes) take one data page and 8192 bytes are mapped.
        data_bytes_ = (max_floats * sizeof(float) + page_ - 1) / page_ * page_;
        void* p = mmap(nullptr, data_bytes_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(p);
        // Any load from the page after the data now stops the process.
        if (mprotect(base_ + data_bytes_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    ~GuardedBuffer() { munmap(base_, data_bytes_ + page_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Copies values so the last float ends exactly at the guard page, and an empty vector yields a
    // zero-length span at that boundary; values.size() must fit in the data pages, and each call
    // overwrites the previous placement.
    Span place(const std::vector<float>& values) {
        float* end = reinterpret_cast<float*>(base_ + data_bytes_);
        float* start = end - values.size();
        if (!values.empty()) std::memcpy(start, values.data(), values.size() * sizeof(float));
        return Span(start, values.size());
    }

private:
    std::size_t page_ = 0;
    std::size_t data_bytes_ = 0;
    char* base_ = nullptr;
};

// Restores every detected feature when a test that forced a level ends.
class EveryPath : public ::testing::TestWithParam<Kernel> {
protected:
    // Paths whose features are missing are reported as skipped rather than run.
    void SetUp() override {
        if (!machine_has(GetParam())) GTEST_SKIP() << kernel_name(GetParam()) << " not available on this machine";
    }
};

TEST_P(EveryPath, MatchesDoubleReferenceAtEveryLength) {
    std::mt19937 rng(20261215);
    for (std::size_t n : test_lengths()) {
        const auto a = random_vector(n, rng);
        const auto b = random_vector(n, rng);
        double magnitude = 0.0;
        // The sum of absolute products scales the tolerance, so cancellation in the true sum does
        // not shrink the allowed error.
        for (std::size_t i = 0; i < n; ++i) magnitude += std::fabs(static_cast<double>(a[i]) * b[i]);
        const double got = run(GetParam(), a, b);
        // A recursive float sum errs by at most about n units of 2^-24 of the sum of magnitudes.
        const double tolerance = (static_cast<double>(n) + 2.0) * 0x1p-24 * magnitude;
        // For n = 100 the bound is 102 × 2^-24, about 6.1e-6 of the magnitude; for n = 0 it is
        // zero, so the empty sum must be exact.
        EXPECT_NEAR(got, reference(a, b), tolerance) << "n = " << n;
    }
}

TEST_P(EveryPath, ReadsNothingPastTheEndOfEitherInput) {
    // 256 floats leave room for every length up to 200; equal bits with the run on ordinary
    // vectors shows placement changes nothing, while an over-read faults.
    GuardedBuffer guard_a(256), guard_b(256);
    std::mt19937 rng(11);
    for (std::size_t n = 0; n <= 200; ++n) {
        const auto a = random_vector(n, rng);
        const auto b = random_vector(n, rng);
        EXPECT_EQ(bits(run(GetParam(), guard_a.place(a), guard_b.place(b))), bits(run(GetParam(), a, b)))
            << "n = " << n;
    }
}

// The kernel's name becomes each instance's suffix.
INSTANTIATE_TEST_SUITE_P(Vekt, EveryPath,
                         ::testing::Values(Kernel::Scalar, Kernel::Avx2, Kernel::Avx512, Kernel::Dispatch),
                         [](const auto& info) { return std::string(kernel_name(info.param)); });

TEST(VektKernels, FollowTheirSummationOrderBitForBit) {
    std::mt19937 rng(7);
    // Dispatch is left out because its path, and so its summation order, changes with length.
    for (Kernel k : {Kernel::Scalar, Kernel::Avx2, Kernel::Avx512}) {
        if (!machine_has(k)) continue;
        for (std::size_t n : test_lengths()) {
            const auto a = random_vector(n, rng);
            const auto b = random_vector(n, rng);
            EXPECT_EQ(bits(run(k, a, b)), bits(model(k, a, b))) << kernel_name(k) << " n = " << n;
        }
    }
}

TEST(VektKernels, UseTheShorterLength) {
    std::mt19937 rng(3);
    for (Kernel k : {Kernel::Scalar, Kernel::Avx2, Kernel::Avx512}) {
        if (!machine_has(k)) continue;
        for (std::size_t n : {0, 5, 16, 20, 64, 100, 131}) {
            const auto a = random_vector(n, rng);
            // b is nine floats longer; the kernels must give the same bits as with b cut to a's
            // length, in either argument order, while vekt::dot would throw here.
            const auto b = random_vector(n + 9, rng);
            const Span b_cut(b.data(), n);
            EXPECT_EQ(bits(run(k, a, b)), bits(run(k, a, b_cut))) << kernel_name(k) << " n = " << n;
            EXPECT_EQ(bits(run(k, b, a)), bits(run(k, b_cut, a))) << kernel_name(k) << " n = " << n;
        }
    }
}

TEST(VektKernels, EmptyInputGivesPositiveZeroFromKernelsAndNegativeZeroFromDot) {
    const Span empty;
    // dot gives -0 for empty input, equal to 0 under ==, while the AVX kernels return +0 from
    // their n == 0 check.
    EXPECT_TRUE(std::signbit(vekt::dot(empty, empty)));
    EXPECT_EQ(vekt::dot(empty, empty), 0.0f);
    EXPECT_TRUE(std::signbit(vekt::detail::dot_scalar(empty, empty)));
    for (Kernel k : {Kernel::Avx2, Kernel::Avx512}) {
        if (!machine_has(k)) continue;
        EXPECT_EQ(bits(run(k, empty, empty)), bits(0.0f)) << kernel_name(k);
    }
}

TEST(VektKernels, OneElementIsTheRoundedProduct) {
    const float a[] = {0.1f};
    const float b[] = {0.3f};
    // The double product is exact, so casting it back gives the correctly rounded float product; a
    // length-1 dot must add nothing that changes it.
    const float rounded = static_cast<float>(static_cast<double>(a[0]) * static_cast<double>(b[0]));
    EXPECT_EQ(bits(vekt::dot(a, b)), bits(rounded));
}

// Worked values where the order of the sum decides the result: 1e8 + 1 rounds back to 1e8 in float32.
struct OrderCase {
    Kernel kernel;
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> placed;  // index, value of `a`; `b` is all ones
    float expected;
};

TEST(VektKernels, WorkedValuesShowEachSummationOrder) {
    const std::vector<OrderCase> cases = {
        // Strictly left to right.
        {Kernel::Scalar, 3, {{0, 1e8f}, {1, 1.0f}, {2, -1e8f}}, 0.0f},
        // Length 16 on AVX2: one tail chunk holds lanes 1e8, 1, -1e8; the horizontal sum pairs lanes
        // 0 and 2 first, so the 1 survives.
        {Kernel::Avx2, 16, {{0, 1e8f}, {1, 1.0f}, {2, -1e8f}}, 1.0f},
        // Length 20 on AVX2: the last four elements are added one by one after the horizontal sums.
        {Kernel::Avx2, 20, {{0, 1e8f}, {16, 1.0f}, {17, -1e8f}}, 0.0f},
        {Kernel::Avx2, 20, {{16, 1e8f}, {17, 1.0f}, {18, -1e8f}}, 0.0f},
        {Kernel::Avx2, 20, {{0, 1e8f}, {2, -1e8f}, {19, 1.0f}}, 1.0f},
        // Length 100 on AVX-512: index 0 sits in the full block, 64 in a 16-element chunk and 96 in the
        // zero-padded chunk of four, so main (1) and tail (1e8 - 1e8) are summed apart...
        {Kernel::Avx512, 100, {{0, 1.0f}, {64, 1e8f}, {96, -1e8f}}, 1.0f},
        // ...while AVX2 puts indices 0 and 64 in one lane and adds 96 after the horizontal sums.
        {Kernel::Avx2, 100, {{0, 1.0f}, {64, 1e8f}, {96, -1e8f}}, 0.0f},
        {Kernel::Scalar, 100, {{0, 1.0f}, {64, 1e8f}, {96, -1e8f}}, 0.0f},
    };
    for (const auto& c : cases) {
        if (!machine_has(c.kernel)) continue;
        // b is all ones, so each product equals its a value exactly and only the summation order
        // can change the result.
        std::vector<float> a(c.n, 0.0f), b(c.n, 1.0f);
        for (auto [index, value] : c.placed) a[index] = value;
        // EXPECT_EQ on floats treats -0 and +0 as equal, so the zero cases accept either sign.
        EXPECT_EQ(run(c.kernel, a, b), c.expected) << kernel_name(c.kernel) << " n = " << c.n;
    }
}

TEST(VektDot, LengthMismatchThrowsWithBothLengths) {
    const std::vector<float> three(3, 1.0f), four(4, 1.0f);
    // The message gives both lengths in argument order, with 0 for an empty span.
    for (auto [a, b, text] : {std::tuple{Span(three), Span(four), "vekt::dot: slice length mismatch (3 vs 4)"},
                              std::tuple{Span(four), Span(three), "vekt::dot: slice length mismatch (4 vs 3)"},
                              std::tuple{Span(), Span(four), "vekt::dot: slice length mismatch (0 vs 4)"}}) {
        try {
            vekt::dot(a, b);
            ADD_FAILURE() << "no exception for " << text;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

// Which path dot() takes at a length under a forced feature level.
struct DispatchCase {
    Level level;
    std::size_t n;
    Kernel expected;
};

class DispatchRule : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchRule, PicksThePathForLengthAndFeatures) {
    const auto [level, n, expected] = GetParam();
    LevelGuard restore;
    // force_level fails for a level this machine lacks, and the case is then skipped.
    if (!vekt::detail::force_level(level)) GTEST_SKIP() << "level not available on this machine";

    // told_apart records whether any trial gives another available path different bits from the
    // expected one, so matching bits really identify the path dot took.
    std::vector<Kernel> others;
    for (Kernel k : {Kernel::Scalar, Kernel::Avx2, Kernel::Avx512})
        if (k != expected && machine_has(k)) others.push_back(k);
    std::vector<bool> told_apart(others.size(), false);

    // The seed mixes length and level so each instance draws its own inputs.
    std::mt19937 rng(static_cast<unsigned>(n) * 31u + static_cast<unsigned>(level));
    for (int trial = 0; trial < 32; ++trial) {
        const auto a = random_vector(n, rng);
        const auto b = random_vector(n, rng);
        const float want = run(expected, a, b);
        // ASSERT stops at the first trial where dot's bits differ from the expected path.
        ASSERT_EQ(bits(vekt::dot(a, b)), bits(want)) << "trial " << trial;
        for (std::size_t o = 0; o < others.size(); ++o)
            if (bits(run(others[o], a, b)) != bits(want)) told_apart[o] = true;
    }
    // Guards the test itself: the inputs must give a different result on every other path.
    for (std::size_t o = 0; o < others.size(); ++o)
        EXPECT_TRUE(told_apart[o]) << "inputs never separate " << kernel_name(expected) << " from "
                                   << kernel_name(others[o]);
}

// Under Avx512: below 16 scalar, 16 to 63 AVX2, 64 and up AVX-512; under Avx2: below 16 scalar,
// then AVX2; under Scalar always scalar. The pairs 15/16 and 63/64 sit on each side of a
// threshold.
INSTANTIATE_TEST_SUITE_P(Vekt, DispatchRule,
                         ::testing::Values(DispatchCase{Level::Avx512, 15, Kernel::Scalar},
                                           DispatchCase{Level::Avx512, 16, Kernel::Avx2},
                                           DispatchCase{Level::Avx512, 63, Kernel::Avx2},
                                           DispatchCase{Level::Avx512, 64, Kernel::Avx512},
                                           DispatchCase{Level::Avx512, 100, Kernel::Avx512},
                                           DispatchCase{Level::Avx512, 1024, Kernel::Avx512},
                                           DispatchCase{Level::Avx2, 15, Kernel::Scalar},
                                           DispatchCase{Level::Avx2, 16, Kernel::Avx2},
                                           DispatchCase{Level::Avx2, 64, Kernel::Avx2},
                                           DispatchCase{Level::Avx2, 1024, Kernel::Avx2},
                                           DispatchCase{Level::Scalar, 16, Kernel::Scalar},
                                           DispatchCase{Level::Scalar, 64, Kernel::Scalar},
                                           DispatchCase{Level::Scalar, 1024, Kernel::Scalar}),
                         [](const auto& info) {
                             // Any level other than Scalar and Avx2 is named Avx512, so {Avx512,
                             // 64, Avx512} becomes LevelAvx512_N64_Avx512.
                             const char* level = info.param.level == Level::Scalar ? "Scalar"
                                                 : info.param.level == Level::Avx2 ? "Avx2"
                                                                                   : "Avx512";
                             return std::string("Level") + level + "_N" + std::to_string(info.param.n) + "_" +
                                    kernel_name(info.param.expected);
                         });

}  // namespace
