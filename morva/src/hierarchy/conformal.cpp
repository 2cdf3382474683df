/*
 * Split-conformal calibration around reconciled forecasts. calibrate_transposed checks shapes,
 * returning an Error, and preconditions, throwing on them. It then reconciles the samples in
 * blocks with one BlockReconciler and turns each sample's residual into a Euclidean norm. The
 * norms are sorted in IEEE total order, and the one at the conformal rank is kept as the
 * half-width. scores_ and quantile_ are assigned only after every block succeeds.
 * predict_intervals reconciles new forecasts and widens them by quantile_, which is 0.0 until a
 * calibration succeeds.
 */
#include "morva/src/hierarchy/conformal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace morva {

namespace {

// Maps a double to a signed key whose integer order is the IEEE 754 total order: negative
// values have their magnitude bits flipped so that larger magnitudes sort lower.
std::int64_t total_order_key(double value) {
    // The arithmetic shift gives all ones for a negative value and zero otherwise; shifted right
    // once as unsigned, it becomes a mask of the 63 magnitude bits. Example: -0.0 has only the
    // sign bit, so its key is all ones, -1, just below the key 0 of +0.0.
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::string columns_text(Eigen::Index count) { return std::to_string(count) + " columns"; }

const char* problem_text(CalibrationProblem problem) {
    switch (problem) {
        case CalibrationProblem::NoSamples:
            return "calibrate called without calibration samples";
        case CalibrationProblem::AlphaNotBelowOne:
            return "calibrate called with alpha not below 1";
        case CalibrationProblem::TooManyActualRows:
            return "calibrate called with more actual rows than series";
    }
    return "calibrate called with a broken precondition";
}

}  // namespace

namespace detail {

std::uint64_t conformal_rank(std::uint64_t n, double alpha) {
    const double samples = static_cast<double>(n) + 1.0;
    // Example: n = 9 and alpha = 0.25 give ceil(10 * 0.75) = ceil(7.5) = 8, while alpha = 1 gives
    // 0. A negative alpha can give a rank above n, which calibration clamps to n.
    const double rank = std::ceil(samples * (1.0 - alpha));
    // Written so that NaN fails the first test; 2^64 is the first double above the largest u64.
    if (!(rank > 0.0)) return 0;
    if (rank >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rank);
}

void sort_total_order(std::vector<double>& values) {
    std::stable_sort(values.begin(), values.end(), [](double a, double b) {
        return total_order_key(a) < total_order_key(b);
    });
}

std::vector<double> residual_norms_transposed(const Eigen::Ref<const Matrix>& actuals_t,
                                              const Matrix& reconciled_t) {
    // Actuals may cover fewer series than the reconciled forecasts: only the first
    // actuals_t.cols() columns enter the norms, and the sample counts must match.
    if (actuals_t.cols() > reconciled_t.cols() || actuals_t.rows() != reconciled_t.rows()) {
        throw std::logic_error("residual_norms_transposed: actuals do not fit the reconciled forecasts");
    }
    Eigen::ArrayXd sums = Eigen::ArrayXd::Zero(actuals_t.rows());
    for (Eigen::Index i = 0; i < actuals_t.cols(); ++i) {
        sums += (actuals_t.col(i) - reconciled_t.col(i)).array().square();
    }
    std::vector<double> norms(static_cast<std::size_t>(sums.size()));
    for (Eigen::Index j = 0; j < sums.size(); ++j) norms[std::size_t(j)] = std::sqrt(sums[j]);
    return norms;
}

}  // namespace detail

HierarchicalConformal::HierarchicalConformal(Matrix summing_matrix,
                                             reconciliation::ReconciliationMethod method)
    : summing_matrix_(std::move(summing_matrix)), method_(std::move(method)) {}

std::optional<CalibrationProblem> HierarchicalConformal::check_calibration(const Matrix& actuals,
                                                                           double alpha) const {
    return check_calibration(std::uint64_t(actuals.cols()), std::uint64_t(actuals.rows()), alpha);
}

std::optional<CalibrationProblem> HierarchicalConformal::check_calibration(std::uint64_t samples,
                                                                           std::uint64_t actual_series,
                                                                           double alpha) const {
    // The checks run in this order, and only the first failing one is reported.
    if (samples == 0) return CalibrationProblem::NoSamples;
    if (detail::conformal_rank(samples, alpha) == 0) return CalibrationProblem::AlphaNotBelowOne;
    if (actual_series > std::uint64_t(summing_matrix_.rows())) return CalibrationProblem::TooManyActualRows;
    return std::nullopt;
}

Result<void> HierarchicalConformal::calibrate(const Matrix& actuals, const Matrix& forecasts,
                                              double alpha) {
    return calibrate_transposed(actuals.transpose(), forecasts.transpose(), alpha);
}

Result<void> HierarchicalConformal::calibrate_transposed(const Matrix& actuals_t, const Matrix& forecasts_t,
                                                         double alpha) {
    // Unequal sample counts are an Error returned before the preconditions are checked, so this
    // case never throws.
    if (forecasts_t.rows() != actuals_t.rows()) {
        return fail(ShapeMismatch{columns_text(actuals_t.rows()), columns_text(forecasts_t.rows())});
    }
    const auto samples_total = std::uint64_t(actuals_t.rows());
    if (const auto problem = check_calibration(samples_total, std::uint64_t(actuals_t.cols()), alpha)) {
        throw std::logic_error(problem_text(*problem));
    }
    // Samples are reconciled a block at a time, so that a block's forecasts, their reconciliation and
    // its intermediates stay in cache, when the blocks can share one analysis of the summing matrix;
    // samples are reconciled independently of each other.
    const reconciliation::BlockReconciler reconciler(summing_matrix_, method_);
    const Eigen::Index series = std::max<Eigen::Index>(1, forecasts_t.cols());
    // Example: with 1000 series a block holds 131 samples, about 131072 entries; without a shared
    // analysis, all samples form one block. series is at least 1, so the division is defined.
    const Eigen::Index width =
        reconciler.shares_analysis() ? std::max<Eigen::Index>(1, 131072 / series) : forecasts_t.rows();
    std::vector<double> scores;
    scores.reserve(samples_total);
    for (Eigen::Index first = 0; first < forecasts_t.rows(); first += width) {
        const Eigen::Index count = std::min(width, forecasts_t.rows() - first);
        auto reconciled = reconciler.reconcile_transposed(forecasts_t.middleRows(first, count));
        // Returning here leaves scores_ and quantile_ as they were.
        if (!reconciled) return fail(std::move(reconciled.error()));
        const auto block = detail::residual_norms_transposed(actuals_t.middleRows(first, count), *reconciled);
        scores.insert(scores.end(), block.begin(), block.end());
    }
    detail::sort_total_order(scores);
    const std::uint64_t samples = scores.size();
    // rank is at least 1 because check_calibration passed on the same sample count, and the min
    // clamps it to n. Example: 9 scores with alpha 0.25 take the 8th smallest, scores[7]; alpha 0
    // gives rank 10, clamped to 9, the largest.
    const std::uint64_t rank = std::min(samples, detail::conformal_rank(samples, alpha));

    quantile_ = scores[rank - 1];
    scores_ = std::move(scores);
    return {};
}

Result<Intervals> HierarchicalConformal::predict_intervals(const Matrix& forecasts) const {
    auto reconciled = reconciliation::reconcile(summing_matrix_, forecasts, method_);
    if (!reconciled) return fail(std::move(reconciled.error()));
    // Before any calibration quantile_ is 0.0, so both bounds equal the reconciled forecasts.
    Intervals intervals{reconciled->array() - quantile_, reconciled->array() + quantile_};
    return intervals;
}

}  // namespace morva
