#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "morva/src/reconciliation/acceptance.h"
#include "morva/src/reconciliation/aggregate_route.h"
#include "morva/src/reconciliation/factorisation.h"
#include "morva/src/reconciliation/reconcile.h"
#include "morva/src/reconciliation/scaling.h"

namespace {

using morva::Matrix;
using namespace morva::reconciliation;

Matrix column(std::vector<double> values) {
    Matrix m(Eigen::Index(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) m(Eigen::Index(i), 0) = values[i];
    return m;
}

Matrix star2() { return simple_star(2).matrix; }

// Sizes on both sides of the factorisations' block of 64 rows.
constexpr Eigen::Index kSizesAcrossBlocks[] = {1, 2, 63, 64, 65, 130, 200};

// A random symmetric positive definite n x n matrix (every eigenvalue at least 1).
Matrix random_definite(Eigen::Index n) {
    const Matrix g = Matrix::Random(n, n);
    return g * g.transpose() + Matrix::Identity(n, n);
}

// A two-level tree over four leaves with its rows shuffled: unit rows for every leaf, not in order.
Matrix shuffled_tree() {
    Matrix s(7, 4);
    s << 1, 0, 0, 0,
         1, 1, 1, 1,
         0, 1, 0, 0,
         1, 1, 0, 0,
         0, 0, 1, 0,
         0, 0, 1, 1,
         0, 0, 0, 1;
    return s;
}

Matrix diagonal(std::vector<double> values) {
    return column(std::move(values)).col(0).asDiagonal();
}

TEST(SimpleStar, TotalRowFirstThenIdentity) {
    Matrix expected(4, 3);
    expected << 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    EXPECT_EQ(simple_star(3).matrix, expected);
    const Matrix empty = simple_star(0).matrix;
    EXPECT_EQ(empty.rows(), 1);
    EXPECT_EQ(empty.cols(), 0);
}

TEST(SimpleStar, ImpossibleSizesThrowBadAlloc) {
    EXPECT_THROW((void)simple_star(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
    EXPECT_THROW((void)simple_star(std::uint64_t{1} << 32), std::bad_alloc);
    EXPECT_THROW((void)morva::detail::zero_matrix(std::uint64_t{1} << 63, 1), std::bad_alloc);
}

struct MethodCase {
    const char* name;
    ReconciliationMethod method;
    std::vector<double> expected;
};

class ReconcileStar : public testing::TestWithParam<MethodCase> {};

TEST_P(ReconcileStar, MatchesClosedForm) {
    const auto& c = GetParam();
    const auto result = reconcile(star2(), column({10, 4, 5}), c.method);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->rows(), 3);
    ASSERT_EQ(result->cols(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR((*result)(i, 0), c.expected[std::size_t(i)], 1e-12);
    EXPECT_NEAR((*result)(0, 0), (*result)(1, 0) + (*result)(2, 0), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ReconcileStar,
    testing::Values(MethodCase{"ols", Ols{}, {29.0 / 3, 13.0 / 3, 16.0 / 3}},
                    MethodCase{"wls", Wls{{2, 1, 1}}, {9.5, 4.25, 5.25}},
                    MethodCase{"wls_unit", Wls{{1, 1, 1}}, {29.0 / 3, 13.0 / 3, 16.0 / 3}},
                    MethodCase{"mint", MinT{diagonal({2, 1, 1})}, {9.5, 4.25, 5.25}},
                    // Negative weights are taken as given: here W^-1 = diag(-1, 1, 1).
                    MethodCase{"wls_negative", Wls{{-1, 1, 1}}, {11.0, 5.0, 6.0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reconcile, CoherentForecastsComeBackUnchanged) {
    for (ReconciliationMethod method : {ReconciliationMethod{Ols{}}, ReconciliationMethod{Wls{{3, 2, 1}}},
                                        ReconciliationMethod{MinT{diagonal({1, 2, 3})}}}) {
        const auto result = reconcile(star2(), column({9, 4, 5}), method);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->isApprox(column({9, 4, 5}), 1e-12));
    }
}

TEST(Reconcile, ShapeMismatchesInOrder) {
    struct Case {
        ReconciliationMethod method;
        Matrix y;
        std::string message;
    };
    const Matrix wrong_covariance = Matrix::Identity(2, 3);
    const std::vector<Case> cases = {
        {Ols{}, column({1, 2}), "shape mismatch: expected 3 rows, actual 2 rows"},
        // The row test comes first, whatever the payload.
        {Wls{{1}}, column({1, 2}), "shape mismatch: expected 3 rows, actual 2 rows"},
        {MinT{wrong_covariance}, column({1, 2}), "shape mismatch: expected 3 rows, actual 2 rows"},
        {Wls{{1, 1}}, column({1, 2, 3}), "shape mismatch: expected 3 weights, actual 2 weights"},
        {MinT{wrong_covariance}, column({1, 2, 3}),
         "shape mismatch: expected 3x3 covariance, actual 2x3 covariance"},
    };
    for (const auto& c : cases) {
        const auto result = reconcile(star2(), c.y, c.method);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<morva::ShapeMismatch>());
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(Reconcile, SingularSystemsFailInsteadOfReturningNonFinite) {
    Matrix zero_column(3, 3);
    zero_column << 1, 1, 0, 1, 0, 0, 0, 1, 0;
    const Matrix singular_covariance = diagonal({1, 0, 1});
    struct Case {
        Matrix s;
        ReconciliationMethod method;
        std::string message;
    };
    const std::vector<Case> cases = {
        {zero_column, Ols{}, "singular matrix: S^T W^-1 S has rank 2 of 3"},
        {zero_column, Wls{{1, 2, 3}}, "singular matrix: S^T W^-1 S has rank 2 of 3"},
        {zero_column, MinT{Matrix::Identity(3, 3)}, "singular matrix: S^T W^-1 S has rank 2 of 3"},
        {star2(), MinT{singular_covariance}, "singular matrix: covariance has rank 2 of 3"},
        // Rank is claimed only where exact elimination shows it: a full-rank system too nearly
        // singular for float64 is refused as such.
        {Matrix::Constant(3, 2, 1.0), Wls{{1, 2, 3}}, "singular matrix: S^T W^-1 S has rank 1 of 2"},
    };
    for (const auto& c : cases) {
        const auto result = reconcile(c.s, column({1, 2, 3}), c.method);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<morva::Other>());
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(Reconcile, NearlySingularStillComputes) {
    // The smallest normal pivot is still used: W^-1 = diag(1, 1e300, 1) pulls series 1 to its base.
    const auto result = reconcile(star2(), column({10, 4, 5}),
                                  MinT{diagonal({1, std::numeric_limits<double>::min() * 4, 1})});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->allFinite());
    EXPECT_NEAR((*result)(1, 0), 4.0, 1e-9);
}

TEST(Reconcile, ZeroOrNonFiniteWeightsFailNamingTheFirst) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::pair<std::vector<double>, std::string>> cases = {
        {{1, 0, 1}, "weight 1 is 0, expected a finite non-zero value"},
        {{1, 1, -0.0}, "weight 2 is -0, expected a finite non-zero value"},
        {{inf, 0, 1}, "weight 0 is inf, expected a finite non-zero value"},
        {{1, nan, 0}, "weight 1 is nan, expected a finite non-zero value"},
    };
    for (const auto& [weights, message] : cases) {
        const auto result = reconcile(star2(), column({10, 4, 5}), Wls{weights});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), message);
    }
}

TEST(Reconcile, EmptyDimensions) {
    const Matrix no_bottom(3, 0);
    for (ReconciliationMethod method : {ReconciliationMethod{Ols{}}, ReconciliationMethod{Wls{{1, 1, 1}}},
                                        ReconciliationMethod{MinT{Matrix::Identity(3, 3)}}}) {
        const auto zeros = reconcile(no_bottom, column({1, 2, 3}), method);
        ASSERT_TRUE(zeros.has_value());
        EXPECT_EQ(*zeros, Matrix::Zero(3, 1));
    }
    const auto no_columns = reconcile(star2(), Matrix(3, 0), Ols{});
    ASSERT_TRUE(no_columns.has_value());
    EXPECT_EQ(no_columns->rows(), 3);
    EXPECT_EQ(no_columns->cols(), 0);
    const auto no_series = reconcile(Matrix(0, 0), Matrix(0, 1), MinT{Matrix(0, 0)});
    ASSERT_TRUE(no_series.has_value());
    EXPECT_EQ(no_series->rows(), 0);
}

// A summing matrix of unit rows only has no aggregates: nothing to solve, the forecasts are coherent.
TEST(Reconcile, NoAggregatesLeaveTheForecasts) {
    Matrix swapped(2, 2);
    swapped << 0, 1, 1, 0;
    for (const Matrix& S : {Matrix(Matrix::Identity(1, 1)), swapped}) {
        const Eigen::Index m = S.rows();
        const Matrix Y = Matrix::Constant(m, 1, 5.0);
        for (ReconciliationMethod method :
             {ReconciliationMethod{Ols{}}, ReconciliationMethod{Wls{std::vector<double>(std::size_t(m), 2.0)}},
              ReconciliationMethod{MinT{Matrix::Identity(m, m)}}}) {
            const auto result = reconcile(S, Y, method);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, Y);
        }
    }
}

TEST(Reconcile, ColumnsAreReconciledIndependently) {
    Matrix s(5, 3);
    s << 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    const Matrix y = Matrix::Random(5, 4);
    const Matrix covariance = Matrix::Identity(5, 5) + 0.1 * Matrix::Ones(5, 5);
    for (ReconciliationMethod method : {ReconciliationMethod{Ols{}},
                                        ReconciliationMethod{Wls{{4, 2, 2, 1, 1}}},
                                        ReconciliationMethod{MinT{covariance}}}) {
        const auto all = reconcile(s, y, method);
        ASSERT_TRUE(all.has_value());
        for (Eigen::Index c = 0; c < y.cols(); ++c) {
            const auto one = reconcile(s, y.col(c), method);
            ASSERT_TRUE(one.has_value());
            EXPECT_TRUE(all->col(c).isApprox(one->col(0), 1e-12));
        }
        // Coherence: the two aggregate rows are sums of the bottom rows they cover.
        for (Eigen::Index c = 0; c < y.cols(); ++c) {
            EXPECT_NEAR((*all)(0, c), (*all)(2, c) + (*all)(3, c) + (*all)(4, c), 1e-12);
            EXPECT_NEAR((*all)(1, c), (*all)(2, c) + (*all)(3, c), 1e-12);
        }
    }
}

}  // namespace

namespace {

// The blocked diagonal-pivoting factorisation against the plain full-pivoting LU, across block edges.
TEST(PivotedCholesky, SolvesLikeFullPivotingLu) {
    for (Eigen::Index n : kSizesAcrossBlocks) {
        const Matrix a = random_definite(n);
        const Matrix b = Matrix::Random(n, 3);
        morva::detail::PivotedCholesky cholesky;
        ASSERT_TRUE(cholesky.compute(a)) << n;
        Matrix x = b;
        cholesky.solve_in_place(x);
        const Matrix expected = Eigen::FullPivLU<Matrix>(a).solve(b);
        EXPECT_TRUE(x.isApprox(expected, 1e-10)) << n;
        EXPECT_TRUE((a * x).isApprox(b, 1e-10)) << n;
    }
}

TEST(PivotedCholesky, RefusesMatricesThatAreNotPositiveDefinite) {
    Matrix indefinite(2, 2);
    indefinite << 1, 2, 2, 1;
    Matrix singular = Matrix::Ones(3, 3);  // the second pivot is exactly 0
    Matrix negative = -Matrix::Identity(70, 70);
    for (const Matrix& a : {indefinite, singular, negative}) {
        morva::detail::PivotedCholesky cholesky;
        EXPECT_FALSE(cholesky.compute(a));
    }
}

TEST(Reconcile, IndefiniteSystemsFallBackToTheFullLu) {
    // Negative weights make S^T W^-1 S indefinite; the result must still be the closed form.
    Matrix s(4, 3);
    s << 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    const std::vector<double> weights = {-0.5, 1, 2, -3};
    const Matrix y = column({6, 1, 2, 3.5});
    Matrix sw = s;
    for (int i = 0; i < 4; ++i) sw.row(i) /= weights[std::size_t(i)];
    const Matrix a = s.transpose() * sw;
    const Matrix expected = s * a.fullPivLu().solve(sw.transpose() * y);
    const auto result = reconcile(s, y, Wls{weights});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->isApprox(expected, 1e-12));
}

}  // namespace

namespace {

// A summing matrix with unit bottom rows is solved through its aggregates; scaling S by 2 removes
// the unit rows and forces the normal equations. Both must give the same projection.
TEST(Reconcile, AggregateSystemAgreesWithNormalEquations) {
    const Matrix s = shuffled_tree();
    const Matrix y = Matrix::Random(7, 3) * 10.0;
    const Matrix covariance = random_definite(7);
    Matrix asymmetric = covariance;
    asymmetric(0, 1) += 0.25;
    for (ReconciliationMethod method :
         {ReconciliationMethod{Ols{}}, ReconciliationMethod{Wls{{1, 4, 1, 2, 1, 2, 1}}},
          ReconciliationMethod{Wls{{1, -4, 1, 2, 1, 2, 1}}}, ReconciliationMethod{MinT{covariance}},
          ReconciliationMethod{MinT{asymmetric}}}) {
        const auto structured = reconcile(s, y, method);
        const auto normal = reconcile(2.0 * s, y, method);
        ASSERT_TRUE(structured.has_value() && normal.has_value());
        EXPECT_TRUE(structured->isApprox(*normal, 1e-10));
    }
}

}  // namespace

#include "morva/src/reconciliation/sparse_cholesky.h"

namespace {

morva::detail::SparseSymmetric upper_of(const Matrix& a) {
    morva::detail::SparseSymmetric m;
    m.start.push_back(0);
    for (Eigen::Index k = 0; k < a.cols(); ++k) {
        for (Eigen::Index i = 0; i <= k; ++i) {
            if (a(i, k) == 0.0) continue;
            m.row.push_back(std::size_t(i));
            m.value.push_back(a(i, k));
        }
        m.start.push_back(m.row.size());
    }
    return m;
}

// A sparse positive definite matrix with fill (an arrow pointing up: row 0 meets every other) and
// one without (pointing down), against the dense solve.
TEST(SparseCholesky, SolvesWithAndWithoutFill) {
    const Eigen::Index n = 12;
    for (bool arrow_up : {true, false}) {
        Matrix a = Matrix::Identity(n, n) * double(n);
        const Eigen::Index hub = arrow_up ? 0 : n - 1;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (i == hub) continue;
            a(i, hub) = a(hub, i) = 1.0 + 0.1 * double(i);
        }
        const Matrix b = Matrix::Random(n, 3);
        morva::detail::SparseCholesky cholesky;
        ASSERT_TRUE(cholesky.compute(upper_of(a), std::size_t(n * n)));
        Matrix x = b;
        for (Eigen::Index c = 0; c < b.cols(); ++c) cholesky.solve_in_place(x.col(c).data());
        EXPECT_TRUE((a * x).isApprox(b, 1e-12));
        Matrix xt = b.transpose();
        cholesky.solve_transposed_in_place(xt);
        EXPECT_EQ(Matrix(xt.transpose()), x);  // the same operations for every right-hand side
        // The upward arrow fills the whole factor; a budget below that refuses it.
        morva::detail::SparseCholesky limited;
        EXPECT_EQ(limited.compute(upper_of(a), std::size_t(n)), !arrow_up);
    }
}

// A refusal says whether a pivot or the fill stopped it: whichever comes first, row by row.
TEST(SparseCholesky, ReportsWhatStoppedIt) {
    const Eigen::Index n = 12;
    for (Eigen::Index bad_row : {Eigen::Index(1), Eigen::Index(10)}) {
        Matrix a = Matrix::Identity(n, n) * double(n);
        for (Eigen::Index i = 1; i < n; ++i) a(i, 0) = a(0, i) = 1.0;
        a(bad_row, bad_row) = -1.0;  // a negative pivot at this row
        morva::detail::SparseCholesky cholesky;
        // The hub fills every row below it: past 12 entries the fill stops the factorisation at row 5.
        EXPECT_FALSE(cholesky.compute(upper_of(a), std::size_t(n)));
        EXPECT_EQ(cholesky.failed_on_pivot(), bad_row == 1);
        EXPECT_FALSE(cholesky.compute(upper_of(a), std::size_t(n * n)));
        EXPECT_TRUE(cholesky.failed_on_pivot());
    }
}

TEST(SparseCholesky, RefusesMatricesThatAreNotPositiveDefinite) {
    Matrix indefinite(2, 2);
    indefinite << 1, 2, 2, 1;
    Matrix singular = Matrix::Ones(3, 3);
    Matrix subnormal = Matrix::Identity(2, 2);
    subnormal(1, 1) = 1e-310;
    for (const Matrix& a : {indefinite, singular, subnormal}) {
        morva::detail::SparseCholesky cholesky;
        EXPECT_FALSE(cholesky.compute(upper_of(a), 100));
    }
}

// Both factorisations report how far a pivot cancelled against the diagonal entry it came from:
// [[1, 1], [1, 1 + 2^-45]] keeps 2^-45 of its second entry, and a diagonal matrix all of it.
TEST(PivotRatio, MeasuresTheCancellationOfEachPivot) {
    Matrix close(2, 2);
    close << 1, 1, 1, 1 + 0x1p-45;
    const double expected = 0x1p-45 / (1 + 0x1p-45);
    morva::detail::SparseCholesky sparse;
    ASSERT_TRUE(sparse.compute(upper_of(close), 4));
    EXPECT_NEAR(sparse.smallest_pivot_ratio(), expected, 1e-12 * expected);
    morva::detail::PivotedCholesky pivoted;
    ASSERT_TRUE(pivoted.compute(close));
    EXPECT_NEAR(pivoted.smallest_pivot_ratio(), expected, 1e-12 * expected);  // the other pivot order
    const Matrix diagonal = Eigen::Vector3d(4.0, 1e-300, 2.0).asDiagonal();
    ASSERT_TRUE(sparse.compute(upper_of(diagonal), 9));
    EXPECT_EQ(sparse.smallest_pivot_ratio(), 1.0);
    ASSERT_TRUE(pivoted.compute(diagonal));
    EXPECT_EQ(pivoted.smallest_pivot_ratio(), 1.0);
}

// Blocks reconciled through the shared analysis equal reconcile() of each block, and a block that
// reconcile() would not send that way (wrong length, not finite) still gets reconcile()'s outcome.
TEST(BlockReconciler, BlocksMatchReconcile) {
    const Matrix s = shuffled_tree();
    const Matrix covariance = Matrix::Identity(7, 7) * 2.0;
    for (ReconciliationMethod method : {ReconciliationMethod{Ols{}}, ReconciliationMethod{Wls{{1, 4, 1, 2, 1, 2, 1}}},
                                        ReconciliationMethod{MinT{covariance}}, ReconciliationMethod{Wls{{1, 0, 1, 1, 1, 1, 1}}}}) {
        const BlockReconciler reconciler(s, method);
        EXPECT_EQ(reconciler.shares_analysis(), method.index() == 0 || (method.index() == 1 && std::get<Wls>(method).weights[1] != 0));
        Matrix yt = Matrix::Random(5, 7) * 10.0;
        // Many forecasts, in blocks of 16 and a tail, each of its own magnitude: near the top of the
        // range, with a subnormal largest value, spanning the whole range (which reconcile() takes
        // whole), and answers beyond the range.
        Matrix many = Matrix::Random(37, 7);
        for (Eigen::Index r = 0; r < many.rows(); ++r) many.row(r) *= std::ldexp(1.0, int(r * 57 % 2100) - 1070);
        many(30, 2) = many(30, 0) * 0x1p-1060;
        many(31, 4) = 1e300;
        for (int variant = 0; variant < 5; ++variant) {
            if (variant == 1) yt(2, 3) = std::numeric_limits<double>::quiet_NaN();
            const Matrix block = variant == 2 ? Matrix(yt.leftCols(6)) : variant == 3 ? Matrix(many.topRows(31)) : variant == 4 ? many : yt;
            const auto shared = reconciler.reconcile_transposed(block);
            const auto direct = reconcile(s, block.transpose(), method);
            ASSERT_EQ(shared.has_value(), direct.has_value());
            if (variant == 3 && reconciler.shares_analysis()) {
                EXPECT_TRUE(direct.has_value()) << direct.error().message();
            }
            if (!direct) {
                EXPECT_EQ(shared.error().message(), direct.error().message());
                continue;
            }
            const Matrix expected = direct->transpose();
            ASSERT_EQ(shared->rows(), expected.rows());
            for (Eigen::Index i = 0; i < expected.size(); ++i) {
                const double got = shared->data()[i], want = expected.data()[i];
                EXPECT_TRUE(std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ||
                            (std::isnan(got) && std::isnan(want))) << variant << " " << i;
            }
        }
    }
}

}  // namespace

namespace {

// The unpivoted check agrees with the pivoted factorisation across block edges, and refuses what it
// refuses: indefinite, singular and subnormal-pivot matrices.
TEST(PositiveDefinite, AgreesWithThePivotedFactorisation) {
    for (Eigen::Index n : kSizesAcrossBlocks) {
        const Matrix definite = random_definite(n);
        Matrix indefinite = definite;
        indefinite(n - 1, n - 1) = -1.0;
        for (const Matrix& a : {definite, indefinite}) {
            morva::detail::PivotedCholesky pivoted;
            EXPECT_EQ(morva::detail::positive_definite(a), pivoted.compute(a)) << n;
        }
        EXPECT_TRUE(morva::detail::positive_definite(definite)) << n;
    }
    Matrix subnormal = Matrix::Identity(3, 3);
    subnormal(2, 2) = 1e-310;
    for (const Matrix& a : {Matrix(Matrix::Ones(3, 3)), subnormal, Matrix(-Matrix::Identity(70, 70))}) {
        EXPECT_FALSE(morva::detail::positive_definite(a));
    }
}

// A rank is certified only by elimination in which every operation is exact: integer matrices of
// any rank are, a matrix whose zeros would come from rounding is not.
TEST(CertifiedRank, ExactEliminationOnly) {
    Matrix deficient(3, 3);
    deficient << 2, 4, 6, 1, 3, 5, 3, 7, 11;  // row 3 = row 1 + row 2
    EXPECT_EQ(morva::detail::certified_rank(deficient), 2);
    EXPECT_EQ(morva::detail::certified_rank(Matrix::Zero(2, 2)), 0);
    EXPECT_EQ(morva::detail::certified_rank(Matrix::Identity(4, 4)), 4);
    Matrix rounded(2, 2);
    rounded << 1.0, 1.0, 1.0, 1.0 + 0x1p-52;  // full rank; 1 + 2^-60 would round to a singular matrix
    EXPECT_EQ(morva::detail::certified_rank(rounded), 2);
    Matrix thirds(2, 2);
    thirds << 0.1, 0.3, 0.3, 0.9000000000000001;  // nearly proportional in decimals, not in binary
    EXPECT_EQ(morva::detail::certified_rank(thirds), std::nullopt);
}

// The rule refuses a refinement whose rate shows no convergence, and accepts one whose bound meets
// the tolerance after at least two corrections.
TEST(AcceptanceRule, RateAndBound) {
    using morva::reconciliation::detail::AcceptanceRule;
    using morva::reconciliation::detail::StepSizes;
    using morva::reconciliation::detail::Verdict;
    auto sizes = [](double change, double hidden) {
        return StepSizes{{change}, {1.0}, {0.0}, {hidden}, false};
    };
    AcceptanceRule converging({1.0});
    EXPECT_EQ(converging.judge(sizes(1.0, INFINITY)), Verdict::Continue);
    EXPECT_EQ(converging.judge(sizes(1e-8, INFINITY)), Verdict::Continue);
    EXPECT_EQ(converging.judge(sizes(1e-16, 1e-30)), Verdict::Accept);
    AcceptanceRule stalling({1.0});
    EXPECT_EQ(stalling.judge(sizes(1.0, INFINITY)), Verdict::Continue);
    EXPECT_EQ(stalling.judge(sizes(1e-3, INFINITY)), Verdict::Continue);
    EXPECT_EQ(stalling.judge(sizes(0.9e-3, 1e-30)), Verdict::BeyondPrecision);
    AcceptanceRule hiding({1.0});
    EXPECT_EQ(hiding.judge(sizes(1.0, INFINITY)), Verdict::Continue);
    EXPECT_EQ(hiding.judge(sizes(1e-20, INFINITY)), Verdict::Continue);
    EXPECT_NE(hiding.judge(sizes(1e-36, 1e-3)), Verdict::Accept);
}

}  // namespace

namespace {

// One pass over S finds whether it is finite and, where it has a unit row for every column, its
// structure: the unit rows claimed in row order, the other rows' entries by row.
TEST(StructureScan, UnitRowsAggregatesAndFiniteness) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Matrix duplicate(4, 2);
    duplicate << 1, 0, 0, 1, 1, 0, 1, 1;  // row 2 repeats row 0's unit row: an aggregate
    Matrix doubled(3, 2);
    doubled << 2, 0, 0, 1, 1, 1;  // no unit row for column 0
    Matrix dense = Matrix::Ones(70, 70);
    Matrix dense_late_nan = dense;
    dense_late_nan(69, 69) = nan;  // met after the pass has stopped collecting entries
    Matrix early_inf = shuffled_tree();
    early_inf(0, 0) = inf;
    struct Case {
        const char* name;
        Matrix s;
        bool finite;
        bool structured;
    };
    const std::vector<Case> cases = {
        {"star", simple_star(5).matrix, true, true},
        {"shuffled tree", shuffled_tree(), true, true},
        {"duplicate unit row", duplicate, true, true},
        {"doubled unit row", doubled, true, false},
        {"dense", dense, true, false},
        {"dense, NaN last", dense_late_nan, false, false},
        {"tree, infinity first", early_inf, false, false},
        {"fewer rows than columns", Matrix::Identity(2, 3), true, false},
        {"no columns", Matrix(3, 0), true, true},
    };
    for (const auto& c : cases) {
        const auto scan = detail::scan_summing_matrix(c.s);
        EXPECT_EQ(scan.finite, c.finite) << c.name;
        EXPECT_EQ(scan.structure.has_value(), c.structured) << c.name;
    }
    const auto tree = detail::find_structure(shuffled_tree());
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->bottom_row, (std::vector<Eigen::Index>{0, 2, 4, 6}));
    EXPECT_EQ(tree->aggregate_row, (std::vector<Eigen::Index>{1, 3, 5}));
    EXPECT_EQ(tree->start, (std::vector<std::size_t>{0, 4, 6, 8}));
    EXPECT_EQ(tree->column, (std::vector<Eigen::Index>{0, 1, 2, 3, 0, 1, 2, 3}));
    const auto repeated = detail::find_structure(duplicate);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->bottom_row, (std::vector<Eigen::Index>{0, 1}));
    EXPECT_EQ(repeated->aggregate_row, (std::vector<Eigen::Index>{2, 3}));
}

// The exponent and the scaling by powers of two read from the bits agree with std::ilogb and
// std::ldexp on every kind of value.
TEST(Scaling, BitsAgreeWithTheLibrary) {
    const double values[] = {1.0, -3.5, 0x1p-1022, 0x1p-1030, -0x1p-1074, 0x1.fffffffffffffp1023, 1e300, -1e-300,
                             0.0, -0.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double v : values) {
        EXPECT_EQ(detail::exponent_of(v), std::ilogb(v)) << v;
        for (int e : {-2000, -1074, -1023, -1022, -60, 0, 1, 52, 1023, 1024, 2000}) {
            const double expected = std::ldexp(v, e);
            const double got = detail::scaled_by(v, e);
            EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << v << " " << e;
        }
    }
    const double some[] = {0.0, 3.0, -0x1p-1030, 0x1p40, 0.0};
    const auto range = detail::exponent_range(some, 5);
    EXPECT_EQ(range.smallest, -1030);
    EXPECT_EQ(range.largest, 40);
    EXPECT_TRUE(range.all_finite);
    // 2^-1030 becomes normal from 2^8 on; 2^40 leaves the range at 2^984.
    EXPECT_FALSE(range.scales_exactly(7));
    EXPECT_TRUE(range.scales_exactly(8));
    EXPECT_TRUE(range.scales_exactly(983));
    EXPECT_FALSE(range.scales_exactly(984));
    EXPECT_FALSE(detail::exponent_range(values, 12).all_finite);
    EXPECT_TRUE(detail::exponent_range(some, 1).empty());
}

}  // namespace
