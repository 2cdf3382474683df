// Split-conformal prediction intervals around reconciled forecasts.
// Calibration measures the error norm of each held-out sample after reconciliation and keeps
// one finite-sample quantile of those norms; every series then gets that same half-width.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morva/src/error.h"
#include "morva/src/reconciliation/reconcile.h"

namespace morva {

// The reconciled forecasts minus and plus the calibrated half-width, entry by entry.
struct Intervals {
    Matrix lower;
    Matrix upper;
};

// Why a calibration cannot go ahead although its shapes fit; the caller must check first.
enum class CalibrationProblem {
    NoSamples,          // the actuals have no columns
    AlphaNotBelowOne,   // alpha is 1 or more, or NaN: the conformal rank would be 0
    TooManyActualRows,  // the actuals have more rows than the summing matrix
};

class HierarchicalConformal {
public:
    HierarchicalConformal(Matrix summing_matrix, reconciliation::ReconciliationMethod method);

    // Calibrates on one column per held-out sample. On an Error (unequal column counts, or a
    // failed reconciliation) the record is left as it was. Breaking a precondition reported by
    // check_calibration throws std::logic_error.
    [[nodiscard]] Result<void> calibrate(const Matrix& actuals, const Matrix& forecasts, double alpha);

    // calibrate() for samples held transposed: row j of actuals_t and of forecasts_t is sample j.
    // The same outcome as calibrate(actuals_t^T, forecasts_t^T, alpha), with no transposition on the
    // way for the summing matrices that reconcile_transposed() takes as they are.
    [[nodiscard]] Result<void> calibrate_transposed(const Matrix& actuals_t, const Matrix& forecasts_t,
                                                    double alpha);

    // The reconciled forecasts with the current half-width on both sides; needs no calibration.
    [[nodiscard]] Result<Intervals> predict_intervals(const Matrix& forecasts) const;

    // The precondition of calibrate that a caller's input can break, if any.
    [[nodiscard]] std::optional<CalibrationProblem> check_calibration(const Matrix& actuals,
                                                                      double alpha) const;
    // The same from the sizes alone: the number of samples and of actual series.
    [[nodiscard]] std::optional<CalibrationProblem> check_calibration(std::uint64_t samples,
                                                                      std::uint64_t actual_series,
                                                                      double alpha) const;

    const Matrix& summing_matrix() const { return summing_matrix_; }
    const reconciliation::ReconciliationMethod& method() const { return method_; }
    const std::vector<double>& scores() const { return scores_; }
    double quantile() const { return quantile_; }

private:
    Matrix summing_matrix_;
    reconciliation::ReconciliationMethod method_;
    std::vector<double> scores_;
    double quantile_ = 0.0;
};

namespace detail {

// ceil((1 - alpha) * (n + 1)) in float64, saturated into an unsigned 64-bit value:
// NaN and negative values give 0, values beyond the largest u64 give that largest value.
std::uint64_t conformal_rank(std::uint64_t n, double alpha);

// Sorts ascending by the IEEE 754 total order, stably: -NaN first, +NaN last, -0 before +0.
void sort_total_order(std::vector<double>& values);

// The Euclidean norm of actuals - reconciled per sample, for samples held transposed (one row per
// sample), over the first actuals_t.cols() series: squares summed from 0.0 in series order.
std::vector<double> residual_norms_transposed(const Eigen::Ref<const Matrix>& actuals_t,
                                              const Matrix& reconciled_t);

}  // namespace detail

}  // namespace morva
