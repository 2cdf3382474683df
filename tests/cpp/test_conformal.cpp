/*
 * Unit tests for morva's HierarchicalConformal and its detail helpers. Calibration stores each
 * column's residual norm, sorted in total order, and picks the quantile at a finite-sample rank of
 * those scores. A failed calibration leaves the earlier scores in place. check_calibration reports
 * broken preconditions, which calibrate refuses by throwing std::logic_error. predict_intervals
 * spans the reconciled forecast plus and minus the quantile, and conformal_rank and
 * sort_total_order are checked directly.
 */
#include "morva/src/hierarchy/conformal.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using morva::CalibrationProblem;
using morva::HierarchicalConformal;
using morva::Matrix;
using morva::reconciliation::Ols;
using morva::reconciliation::Wls;

// Builds a Matrix row by row from nested brace lists, taking the column count from the first row.
// Rows are assumed equally long, and no rows gives a 0×0 matrix.
Matrix rows_of(std::initializer_list<std::initializer_list<double>> rows) {
    const auto r = static_cast<Eigen::Index>(rows.size());
    const auto c = r == 0 ? 0 : static_cast<Eigen::Index>(rows.begin()->size());
    Matrix m(r, c);
    Eigen::Index i = 0;
    for (const auto& row : rows) {
        Eigen::Index j = 0;
        for (double v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Identity hierarchy, so scores are the column norms of actuals minus zero: (3,4)→5, (0,0)→0,
// (6,8)→10, sorted to {0,5,10}. Alpha 0.5 gives rank ceil(0.5×4)=2, which picks 5.
TEST(ConformalCalibrate, ScoresAreColumnNormsAndQuantileFollowsAlpha) {
    HierarchicalConformal conformal(Matrix::Identity(2, 2), Ols{});
    const Matrix actuals = rows_of({{3, 0, 6}, {4, 0, 8}});
    const Matrix forecasts = Matrix::Zero(2, 3);

    ASSERT_TRUE(conformal.calibrate(actuals, forecasts, 0.5).has_value());
    EXPECT_EQ(conformal.scores(), (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(conformal.quantile(), 5.0);

    // alpha 0 asks for rank 4 of 3 scores: clamped to the largest.
    ASSERT_TRUE(conformal.calibrate(actuals, forecasts, 0.0).has_value());
    EXPECT_EQ(conformal.quantile(), 10.0);
}

// One series, so scores are |3|,|−1|,|4|,|1|, sorted to {1,1,3,4}. The rank is ceil((1−alpha)×5):
// 2.5→3 picks 3.0, 4.0→4 picks 4.0, and 0.05→1 picks 1.0.
TEST(ConformalCalibrate, FiniteSampleRankPicksSortedScore) {
    const Matrix actuals = rows_of({{3, -1, 4, 1}});
    const Matrix forecasts = Matrix::Zero(1, 4);
    for (auto [alpha, expected] : {std::pair{0.5, 3.0}, {0.2, 4.0}, {0.99, 1.0}}) {
        HierarchicalConformal conformal(Matrix::Identity(1, 1), Ols{});
        ASSERT_TRUE(conformal.calibrate(actuals, forecasts, alpha).has_value());
        EXPECT_EQ(conformal.scores(), (std::vector<double>{1, 1, 3, 4}));
        EXPECT_EQ(conformal.quantile(), expected) << "alpha " << alpha;
    }
}

// The forecasts' second row of 9s is reconciled but never compared. Only row 0 gives |3|, 0 and
// |6|.
TEST(ConformalCalibrate, OnlyTheRowsOfTheActualsCount) {
    HierarchicalConformal conformal(Matrix::Identity(2, 2), Ols{});
    ASSERT_TRUE(conformal.calibrate(rows_of({{3, 0, 6}}), rows_of({{0, 0, 0}, {9, 9, 9}}), 0.5));
    EXPECT_EQ(conformal.scores(), (std::vector<double>{0, 3, 6}));
}

TEST(ConformalCalibrate, ScoresAreResidualsOfReconciledForecasts) {
    // Star over two leaves: [10, 4, 5] reconciles to [29/3, 13/3, 16/3], so against actuals
    // equal to the base forecasts every residual is 1/3 in magnitude.
    Matrix star = rows_of({{1, 1}, {1, 0}, {0, 1}});
    HierarchicalConformal conformal(star, Ols{});
    const Matrix forecasts = rows_of({{10}, {4}, {5}});
    ASSERT_TRUE(conformal.calibrate(forecasts, forecasts, 0.5));
    // One column gives one score, |1/3| in each of three rows, so √3/3. The rank is ceil(0.5×2)=1.
    EXPECT_NEAR(conformal.quantile(), std::sqrt(3.0) / 3.0, 1e-12);
}

TEST(ConformalCalibrate, NaNScoresSortLastWithoutDisturbingTheRest) {
    HierarchicalConformal conformal(Matrix::Identity(1, 1), Ols{});
    // The scores NaN, 2 and 1 sort as 1, 2, NaN, and rank ceil(0.5×4)=2 picks 2.0. This positive
    // NaN goes last, unlike the negative one in ConformalSort.
    ASSERT_TRUE(conformal.calibrate(rows_of({{kNaN, 2, 1}}), Matrix::Zero(1, 3), 0.5));
    ASSERT_EQ(conformal.scores().size(), 3u);
    EXPECT_EQ(conformal.scores()[0], 1.0);
    EXPECT_EQ(conformal.scores()[1], 2.0);
    EXPECT_TRUE(std::isnan(conformal.scores()[2]));
    EXPECT_EQ(conformal.quantile(), 2.0);
}

TEST(ConformalCalibrate, ErrorsLeaveTheEarlierCalibration) {
    HierarchicalConformal conformal(Matrix::Identity(2, 2), Ols{});
    ASSERT_TRUE(conformal.calibrate(rows_of({{3, 0, 6}, {4, 0, 8}}), Matrix::Zero(2, 3), 0.5));

    // Actuals have 3 columns and forecasts 4. The result is an error value, not an exception.
    auto columns = conformal.calibrate(Matrix::Zero(2, 3), Matrix::Zero(2, 4), 0.5);
    ASSERT_FALSE(columns.has_value());
    EXPECT_EQ(columns.error().message(), "shape mismatch: expected 3 columns, actual 4 columns");

    // Forecasts with 3 rows against a 2-series hierarchy.
    auto rows = conformal.calibrate(Matrix::Zero(2, 3), Matrix::Zero(3, 3), 0.5);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().is<morva::ShapeMismatch>());

    // Both failed calls kept the scores and quantile from the first calibration.
    EXPECT_EQ(conformal.scores(), (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(conformal.quantile(), 5.0);
}

TEST(ConformalCalibrate, BrokenPreconditionsAreReportedAndRefused) {
    HierarchicalConformal conformal(Matrix::Identity(2, 2), Ols{});
    ASSERT_TRUE(conformal.calibrate(rows_of({{3, 0, 6}, {4, 0, 8}}), Matrix::Zero(2, 3), 0.5));

    // No sample columns; alpha at or above one, with NaN counted as not below one; and more actual
    // rows than the hierarchy's 2 series.
    const std::vector<std::tuple<Matrix, double, CalibrationProblem>> cases = {
        {Matrix::Zero(2, 0), 0.1, CalibrationProblem::NoSamples},
        {Matrix::Zero(2, 3), 1.0, CalibrationProblem::AlphaNotBelowOne},
        {Matrix::Zero(2, 3), 1.5, CalibrationProblem::AlphaNotBelowOne},
        {Matrix::Zero(2, 3), kNaN, CalibrationProblem::AlphaNotBelowOne},
        {Matrix::Zero(3, 3), 0.1, CalibrationProblem::TooManyActualRows},
    };
    for (const auto& [actuals, alpha, problem] : cases) {
        EXPECT_EQ(conformal.check_calibration(actuals, alpha), problem);
        const Matrix forecasts = Matrix::Zero(2, actuals.cols());
        // Assigning to std::ignore discards the returned value. Only the throw is tested.
        EXPECT_THROW(std::ignore = conformal.calibrate(actuals, forecasts, alpha), std::logic_error);
    }
    // A single-sample 1×1 call with alpha just below one breaks no precondition.
    EXPECT_EQ(conformal.check_calibration(Matrix::Zero(1, 1), 0.9999), std::nullopt);
    EXPECT_EQ(conformal.scores(), (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(conformal.quantile(), 5.0);
}

// Before calibration the interval collapses onto the reconciled forecast. After calibrating on the
// scores {1,1,3,4} at 0.5 the quantile is 3, so 10 becomes [7, 13].
TEST(ConformalPredict, IntervalsAreReconciledForecastsPlusMinusQuantile) {
    HierarchicalConformal conformal(Matrix::Identity(1, 1), Ols{});
    const Matrix forecast = rows_of({{10}});

    auto uncalibrated = conformal.predict_intervals(forecast);
    ASSERT_TRUE(uncalibrated.has_value());
    EXPECT_EQ(uncalibrated->lower, forecast);
    EXPECT_EQ(uncalibrated->upper, forecast);

    ASSERT_TRUE(conformal.calibrate(rows_of({{3, -1, 4, 1}}), Matrix::Zero(1, 4), 0.5));
    auto calibrated = conformal.predict_intervals(forecast);
    ASSERT_TRUE(calibrated.has_value());
    EXPECT_EQ(calibrated->lower, rows_of({{7}}));
    EXPECT_EQ(calibrated->upper, rows_of({{13}}));

    auto wrong = conformal.predict_intervals(Matrix::Zero(2, 1));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "shape mismatch: expected 1 rows, actual 2 rows");
}

// Taking the weights as variances, WLS gives bottom values (S'W⁻¹S)⁻¹S'W⁻¹y =
// ½·[[1.5,−.5],[−.5,1.5]]·[9,10] = [4.25, 5.25], and the top is their sum, 9.5. The intervals are
// symmetric, so their centre is that reconciled forecast.
TEST(ConformalPredict, MethodPayloadSurvivesRepeatedUse) {
    // Each reconciliation gets a copy of the method, so weights are still there the third time.
    Matrix star = rows_of({{1, 1}, {1, 0}, {0, 1}});
    HierarchicalConformal conformal(star, Wls{{2, 1, 1}});
    const Matrix forecast = rows_of({{10}, {4}, {5}});
    ASSERT_TRUE(conformal.calibrate(forecast, forecast, 0.5));
    ASSERT_TRUE(conformal.calibrate(forecast, forecast, 0.5));
    auto intervals = conformal.predict_intervals(forecast);
    ASSERT_TRUE(intervals.has_value());
    const Matrix centre = (intervals->lower + intervals->upper) / 2.0;
    EXPECT_NEAR(centre(0, 0), 9.5, 1e-12);
    EXPECT_NEAR(centre(1, 0), 4.25, 1e-12);
    EXPECT_NEAR(centre(2, 0), 5.25, 1e-12);
}

// Expected ranks follow ceil((1−alpha)(n+1)), for example n=3 and alpha 0.5 give ceil(2.0)=2.
// Results that are negative or NaN give 0, and results beyond the uint64 range saturate to its
// maximum.
TEST(ConformalRank, FloatOrderAndSaturation) {
    const std::vector<std::tuple<std::uint64_t, double, std::uint64_t>> cases = {
        {3, 0.5, 2},
        {3, 0.0, 4},
        {4, 0.2, 4},   // (1 - 0.2) * 5 is exactly 4.0 in float64
        {4, 0.99, 1},  // 0.050000000000000044 rounds up to 1
        {4, 1.0, 0},
        {4, 2.0, 0},   // negative product
        {4, kNaN, 0},
        {0, -9223372036854775808.0, 9223372036854775808u},  // 2^63 fits
        {1, -9223372036854775808.0, kMaxU64},               // 2^64 saturates
        {4, -kInf, kMaxU64},
    };
    for (const auto& [n, alpha, expected] : cases) {
        EXPECT_EQ(morva::detail::conformal_rank(n, alpha), expected) << "n " << n << " alpha " << alpha;
    }
}

// The expected order is −NaN, −inf, negatives, −0, +0, positives, +inf, +NaN. The sign bit decides
// both the zeros and the NaNs.
TEST(ConformalSort, TotalOrderPlacesSignedNaNsAndZeros) {
    // Negating the quiet NaN flips its sign bit.
    const double negative_nan = -kNaN;
    std::vector<double> values = {kNaN, 1.0, negative_nan, 0.0, -0.0, -kInf, kInf, -2.0};
    morva::detail::sort_total_order(values);
    ASSERT_EQ(values.size(), 8u);
    EXPECT_TRUE(std::isnan(values[0]) && std::signbit(values[0]));
    EXPECT_EQ(values[1], -kInf);
    EXPECT_EQ(values[2], -2.0);
    EXPECT_TRUE(values[3] == 0.0 && std::signbit(values[3]));
    EXPECT_TRUE(values[4] == 0.0 && !std::signbit(values[4]));
    EXPECT_EQ(values[5], 1.0);
    EXPECT_EQ(values[6], kInf);
    EXPECT_TRUE(std::isnan(values[7]) && !std::signbit(values[7]));
}

}  // namespace
