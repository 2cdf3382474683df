// The one rule by which every route accepts or refuses its answer: iterative refinement with residuals
// in doubled precision, whose corrections bound the answer's error. After the first solve each step
// computes the residual of the current answer in pairs of doubles, solves for the correction with the
// route's factorisation and applies it. The corrections shrink at the rate at which the refinement
// converges; once two of them are known, the error left in the answer is at most the last correction
// over (1 - the largest rate seen), plus the rounding of forming the answer, plus what the residual's
// own rounding can hide: 2^-100 (|y| + |terms|) row by row, carried
// to the answer by the same correction (an estimate with fixed signs, of the kind a condition
// estimator makes). A correction that cannot see part of the error (the answer hangs on far smaller
// parts of larger forecasts) shows there. An answer is accepted when that bound is below kTolerance times
// its largest value, column by column; a rate above kSlowestRate shows the system beyond float64's
// working precision, and the call refuses, as it does when kMostSteps steps do not reach the bound.
#pragma once

#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace morva::reconciliation::detail {

// The tolerance a success meets: its error, against the largest magnitude of its forecast column.
inline constexpr double kTolerance = 0x1p-42;
inline constexpr double kSlowestRate = 0.5;
inline constexpr int kMostSteps = 8;
// What a sum of products in pairs may lose, against the sum of the products' magnitudes, and the
// rounding of its value to one double, against that value.
inline constexpr double kPairRounding = 0x1p-100;
inline constexpr double kFinalRounding = 0x1p-53;
inline constexpr double kSmallestAnswer = 0x1p-900;
inline constexpr double kZeroFloor = 0x1p-52;
// What forming a correction in plain float64 may leave, against the magnitudes of its terms.
inline constexpr double kCorrectionRounding = 0x1p-50;
// What a residual formed in pairs may lose, against the sum of its terms' magnitudes.
inline constexpr double kResidualRounding = 0x1p-100;

// What one step did, per forecast column: `change`, the largest entry of |S| |dx| for the correction
// dx it made to the bottom-level values (at least the change of every entry of the answer S x);
// `answer`, the largest magnitude of the answer after it; `rounding`, a bound of what forming that
// answer in pairs can leave in it. Step 0 is the first solve, whose change is the answer itself.
// `hidden` is the bound of what the residual this step was computed from can hide (none before
// step 2, where it is infinite).
struct StepSizes {
    std::vector<double> change;
    std::vector<double> answer;
    std::vector<double> rounding;
    std::vector<double> hidden;
    // Whether any operation so far fell below the normal range and rounded (the floating-point
    // underflow flag): then an answer of zeros may be a value that vanished.
    bool underflowed = true;
};

// Clears the underflow flag before a route starts, and reads it.
void clear_underflow();
[[nodiscard]] bool underflow_raised();

enum class Verdict {
    Continue,          // take another step
    Accept,            // every column is within its bound
    BeyondPrecision,   // the rate, the step count or a value that left the float64 range shows
                       // float64 cannot solve the system
};

class AcceptanceRule {
public:
    // `forecast[c]`: the largest magnitude of forecast column c. An answer is held to kTolerance of
    // its own largest magnitude; an answer of exact zeros, to kTolerance of kZeroFloor times the
    // forecasts (their last bit).
    explicit AcceptanceRule(std::vector<double> forecast);
    [[nodiscard]] Verdict judge(const StepSizes& sizes);

private:
    int step_ = 0;
    std::vector<double> previous_;  // the last change, per column
    std::vector<double> rate_;      // the largest rate seen, per column
    std::vector<double> forecast_;
};

// Runs `step()` (which applies one step and returns its StepSizes; the first call makes the first
// solve) until the rule accepts or refuses.
template <class Step>
[[nodiscard]] Verdict refine_until_bounded(std::vector<double> forecast, Step&& step) {
    AcceptanceRule rule(std::move(forecast));
    for (;;) {
        const Verdict verdict = rule.judge(step());
        if (verdict != Verdict::Continue) return verdict;
    }
}

}  // namespace morva::reconciliation::detail

#include <string_view>

#include "morva/src/error.h"

namespace morva::reconciliation::detail {

// The vector whose image through a route's correction bounds what the residual r can hide: its
// rounding, kResidualRounding times the magnitudes of its terms, with fixed signs, and the factor by
// which that image's size is raised to stand for the sign-free one.
[[nodiscard]] Eigen::MatrixXd hidden_error_vector(const Eigen::MatrixXd& magnitude);
[[nodiscard]] double hidden_error_safety(Eigen::Index rows);

// Whether a factorisation of a matrix of this order whose smallest pivot ratio is `ratio` shows a
// condition number beyond 1 / (order eps): the corrections it gives cannot be trusted to see the
// error, however small they come out.
inline constexpr double kSmallestPivotRatio = 0x1p-52;
[[nodiscard]] bool beyond_working_precision(double ratio, Eigen::Index order);

// The refusals, all in the form "singular matrix: ...". `what` names the matrix.
[[nodiscard]] Error rank_deficient(std::string_view what, Eigen::Index rank, Eigen::Index order);
[[nodiscard]] Error beyond_working_precision(std::string_view what = "S^T W^-1 S");
[[nodiscard]] Error beyond_range(std::string_view what);

}  // namespace morva::reconciliation::detail
