#include "morva/src/reconciliation/acceptance.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace morva::reconciliation::detail {

namespace {

// Changes this small against the answer are the rounding of the doubled-precision residual itself:
// they say nothing about the rate, and the answer has converged.
constexpr double kNoise = 0x1p-80;

}  // namespace

AcceptanceRule::AcceptanceRule(std::vector<double> forecast)
    : previous_(forecast.size(), 0.0), rate_(forecast.size(), 0.0), forecast_(std::move(forecast)) {}

void clear_underflow() { std::feclearexcept(FE_UNDERFLOW); }
bool underflow_raised() { return std::fetestexcept(FE_UNDERFLOW) != 0; }

Verdict AcceptanceRule::judge(const StepSizes& sizes) {
    const int step = step_++;
    bool all_within = true;
    for (std::size_t c = 0; c < previous_.size(); ++c) {
        const double change = sizes.change[c];
        const double answer = sizes.answer[c];
        if (!std::isfinite(change) || !std::isfinite(sizes.answer[c]) || !std::isfinite(sizes.rounding[c])) {
            return Verdict::BeyondPrecision;
        }
        if (step == 0) {
            previous_[c] = change;
            continue;
        }
        // Forecasts of zeros reconcile to zeros: every step is linear in them.
        if (forecast_[c] == 0.0) continue;
        const double noise = kNoise * answer;
        if (step >= 2 && change > noise && previous_[c] > noise) {
            rate_[c] = std::max(rate_[c], change / previous_[c]);
        } else if (step >= 2 && change > noise) {
            rate_[c] = 1.0;  // grew out of the noise: no convergence
        }
        if (rate_[c] > kSlowestRate) return Verdict::BeyondPrecision;
        previous_[c] = change;
        const double bound = change / (1.0 - rate_[c]) + sizes.rounding[c] + sizes.hidden[c];
        // Steps the rate still needs to reach the bound: more than are left, and the call refuses now.
        if (step >= 2 && rate_[c] > 0.0 && change > 0.0) {
            const double needed = std::log(kTolerance * answer / change) / std::log(rate_[c]);
            if (needed > 0.0 && double(step) + needed > double(kMostSteps) + 0.5) return Verdict::BeyondPrecision;
        }
        // The answer's true largest magnitude is at least the computed one less the bound.
        // An answer near the bottom of the float64 range (in the route's units, where the forecasts
        // are about 1) has lost the doubled precision of its pairs; only an exact zero is kept.
        if (answer >= kSmallestAnswer) {
            all_within = all_within && bound <= kTolerance * (answer - bound);
        } else {
            // An answer of exact zeros that no step changes, where nothing underflowed, is kept
            // when its bound is below kTolerance of the forecasts' last bit.
            const bool zero = !sizes.underflowed && answer == 0.0 && change == 0.0;
            all_within = all_within && zero && bound <= kTolerance * kZeroFloor * forecast_[c];
        }
    }
    if (step >= 2 && all_within) return Verdict::Accept;
    if (step >= kMostSteps) return Verdict::BeyondPrecision;
    return Verdict::Continue;
}

}  // namespace morva::reconciliation::detail

namespace morva::reconciliation::detail {

Eigen::MatrixXd hidden_error_vector(const Eigen::MatrixXd& magnitude) {
    Eigen::MatrixXd f(magnitude.rows(), magnitude.cols());
    for (Eigen::Index c = 0; c < f.cols(); ++c) {
        for (Eigen::Index i = 0; i < f.rows(); ++i) {
            // Signs from a fixed hash of the position, so that the image does not cancel by the
            // structure of the system, and every run makes the same choice.
            const std::uint64_t h = (std::uint64_t(i) * 0x9E3779B97F4A7C15ull + std::uint64_t(c) * 0xC2B2AE3D27D4EB4Full) >> 40;
            const double sign = (h & 1) ? 1.0 : -1.0;
            f(i, c) = sign * kResidualRounding * magnitude(i, c);
        }
    }
    return f;
}

double hidden_error_safety(Eigen::Index rows) { return 2.0 * std::sqrt(double(std::max<Eigen::Index>(rows, 1))); }

bool beyond_working_precision(double ratio, Eigen::Index order) {
    return !(ratio >= double(std::max<Eigen::Index>(order, 1)) * kSmallestPivotRatio);
}

Error rank_deficient(std::string_view what, Eigen::Index rank, Eigen::Index order) {
    return Error(Other{"singular matrix: " + std::string(what) + " has rank " + std::to_string(rank) + " of " +
                       std::to_string(order)});
}

Error beyond_working_precision(std::string_view what) {
    return Error(Other{"singular matrix: " + std::string(what) + " is singular to working precision"});
}

Error beyond_range(std::string_view what) {
    return Error(Other{"singular matrix: " + std::string(what) + " has entries beyond the float64 range"});
}

}  // namespace morva::reconciliation::detail
