// The rank-k update of the blocked factorisations: every kernel level that the machine offers, reached
// by forcing the dispatch level, against the scalar path and a plain reference, across tile edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "tests/cpp/levels.h"
#include "vekt/src/cpu_features.h"
#include "vekt/src/lower_update.h"

namespace {

using vekt::detail::Level;

// a and b store depth columns and c stores n columns, each in column-major order with its own
// leading dimension.
struct Operands {
    std::size_t n, depth, lda, ldb, ldc;
    std::vector<double> a, b, c;
};

// Leading dimensions beyond the row count, so that strides are exercised too.
Operands random_operands(std::size_t n, std::size_t depth, std::mt19937& rng) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // Leading dimensions of n + 3, n + 1 and n + 2 leave padding rows below each column, which the
    // checks below expect to stay untouched.
    Operands o{n, depth, n + 3, n + 1, n + 2, {}, {}, {}};
    o.a.resize(o.lda * depth);
    o.b.resize(o.ldb * depth);
    o.c.resize(o.ldc * n);
    for (double& x : o.a) x = value(rng);
    for (double& x : o.b) x = value(rng);
    for (double& x : o.c) x = value(rng);
    return o;
}

// The update works on a copy of c, so both paths start from the same values; the scalar path also
// needs a caller-supplied workspace of the size lower_update_workspace reports.
std::vector<double> run(const Operands& o, bool scalar) {
    std::vector<double> c = o.c;
    const vekt::ConstColumns a{o.a.data(), o.lda}, b{o.b.data(), o.ldb};
    const vekt::Columns out{c.data(), o.ldc};
    if (scalar) {
        std::vector<double> workspace(vekt::detail::lower_update_workspace(o.n, o.depth));
        vekt::detail::lower_update_scalar(o.n, o.depth, a, b, out, workspace.data());
    } else {
        vekt::lower_update(o.n, o.depth, a, b, out);
    }
    return c;
}

// The sizes sit just below, at and just above 8, 16, 32, 64 and 512, so partial tiles are reached;
// size 0 checks that nothing is written.
const std::vector<std::size_t> kSizes = {0, 1, 2, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 513, 530};
const std::vector<std::size_t> kDepths = {1, 3, 64};

class LowerUpdateLevel : public ::testing::TestWithParam<Level> {};

TEST_P(LowerUpdateLevel, MatchesTheScalarPathAndTheReference) {
    LevelGuard restore;
    // force_level reports whether the level can run here, and the test is skipped when it cannot.
    if (!vekt::detail::force_level(GetParam())) GTEST_SKIP() << "level not available on this machine";
    std::mt19937 rng(20261216);
    for (std::size_t n : kSizes) {
        for (std::size_t depth : kDepths) {
            const Operands o = random_operands(n, depth, rng);
            const std::vector<double> dispatched = run(o, false);
            const std::vector<double> scalar = run(o, true);
            for (std::size_t j = 0; j < n; ++j) {
                // Rows run to ldc so the padding rows below row n are checked too.
                for (std::size_t i = 0; i < o.ldc; ++i) {
                    const std::size_t at = i + j * o.ldc;
                    if (i < j || i >= n) {
                        // Above the diagonal and beyond the rows nothing is touched.
                        ASSERT_EQ(dispatched[at], o.c[at]) << n << " " << depth << " " << i << " " << j;
                        ASSERT_EQ(scalar[at], o.c[at]);
                        continue;
                    }
                    double reference = 0.0, magnitude = 0.0;
                    for (std::size_t l = 0; l < depth; ++l) {
                        const double product = o.a[i + l * o.lda] * o.b[j + l * o.ldb];
                        reference += product;
                        magnitude += std::fabs(product);
                    }
                    // Only the lower triangle (i >= j) changes, to c minus the sum over l of a[i,
                    // l] * b[j, l].
                    reference = o.c[at] - reference;
                    // The bound grows with depth and with the magnitudes summed: depth 64 allows
                    // 260 units of 2^-53 times the sum of the absolute products plus |c|.
                    const double tolerance = 4.0 * double(depth + 1) * 0x1p-53 * (magnitude + std::fabs(o.c[at]));
                    ASSERT_NEAR(dispatched[at], scalar[at], tolerance) << n << " " << depth << " " << i << " " << j;
                    ASSERT_NEAR(scalar[at], reference, tolerance) << n << " " << depth << " " << i << " " << j;
                }
            }
        }
    }
}

// level_name gives each instance the name of its level.
INSTANTIATE_TEST_SUITE_P(Vekt, LowerUpdateLevel, ::testing::Values(Level::Scalar, Level::Avx2, Level::Avx512),
                         level_name);

// With the scalar level forced, dispatch takes exactly the scalar path.
TEST(LowerUpdate, ForcedScalarLevelIsTheScalarPathBitForBit) {
    LevelGuard restore;
    ASSERT_TRUE(vekt::detail::force_level(Level::Scalar));
    std::mt19937 rng(5);
    const Operands o = random_operands(70, 64, rng);
    // Equality here is exact, not within a tolerance.
    EXPECT_EQ(run(o, false), run(o, true));
}

}  // namespace
