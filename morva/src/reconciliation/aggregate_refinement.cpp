// The refinement of the aggregate route: the system [S, W Ut^T P] [x; Z] = y, whose residual is
// formed in pairs from S, W and y themselves, and whose corrections come from the factorised M.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "morva/src/reconciliation/acceptance.h"
#include "morva/src/reconciliation/aggregate_route.h"
#include "morva/src/reconciliation/refinement_kernels.h"
#include "morva/src/reconciliation/scaling.h"

namespace morva::reconciliation::detail {

namespace {

// A block of forecast columns held by row: the values of one series for every column lie side by
// side, so each sparse product runs over a whole row at once and the loops across columns vectorise.
using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

AggregateLayout layout_of(const Structure& st, const AggregatePlan& plan, Eigen::Index cols) {
    AggregateLayout s;
    s.n = st.n();
    s.k = st.k();
    s.cols = cols;
    s.bottom_row = st.bottom_row.data();
    s.aggregate_row = st.aggregate_row.data();
    s.start = st.start.data();
    s.column = st.column.data();
    s.value = st.value.data();
    s.scaled = st.scaled.data();
    s.row_scale = st.row_scale.data();
    s.column_start = st.column_start.data();
    s.column_row = st.column_row.data();
    s.column_scaled = st.column_scaled.data();
    s.d = plan.full() ? nullptr : plan.diagonal().data();
    return s;
}

// x (n bottoms) and Z (k aggregates) in pairs, for a block of forecast columns; every column takes
// the same operations in the same order as it would alone. The loops across the block's columns are
// the kernels of refinement_kernels.h; only the product of a full W with a correction is Eigen's.
class Refinement {
public:
    Refinement(const AggregatePlan& plan, Rows Y)
        : plan_(plan), st_(plan.structure()), kernels_(refinement_kernels()), layout_(layout_of(st_, plan, Y.cols())),
          y_(std::move(Y)), cols_(y_.cols()), x_hi_(Rows::Zero(st_.n(), cols_)), x_lo_(x_hi_),
          z_hi_(Rows::Zero(st_.k(), cols_)), z_lo_(z_hi_),
          full_weight_scratch_(plan.full() ? full_weight_scratch_size(y_.rows(), cols_) : 0) {}

    StepSizes step() {
        if (steps_ > 0) residual();
        const Rows& r = steps_ == 0 ? y_ : r_;
        correction(r, made_);
        kernels_.add_in_pairs(x_hi_.data(), x_lo_.data(), made_.dx.data(), std::size_t(x_hi_.size()));
        kernels_.add_in_pairs(z_hi_.data(), z_lo_.data(), made_.dz.data(), std::size_t(z_hi_.size()));
        answer_current_ = false;
        // Before step 2 the rule only needs the sizes of the steps, against |S| |x| for the answer.
        StepSizes result = steps_ < 2 ? early_sizes() : sizes(r);
        result.hidden.assign(std::size_t(cols_), std::numeric_limits<double>::infinity());
        if (steps_ >= 2) {
            const Rows hidden = Rows(hidden_error_vector(Matrix(magnitude_)));
            correction(hidden, hidden_);
            result.hidden = magnitudes(hidden_.dx);
            for (double& h : result.hidden) h *= hidden_error_safety(y_.rows());
        }
        ++steps_;
        result.underflowed = underflow_raised();
        return result;
    }

    // S x, each aggregate summed in pairs; the one the last step's sizes were taken from when current.
    // Called once, at the end: the answer is moved out.
    Rows take_answer() {
        if (!answer_current_) {
            // The pass that sums the answer takes every size along; they are not needed here.
            const auto cols = std::size_t(cols_);
            std::vector<double> change(cols), size(cols), formed(cols), largest(cols);
            answer_.resize(y_.rows(), cols_);
            kernels_.measure(layout_, {x_hi_.data(), x_hi_.data(), x_lo_.data(), y_.data(), made_.dv.data(), answer_.data()},
                             {change.data(), size.data(), formed.data(), largest.data()});
        }
        return std::move(answer_);
    }

private:
    struct Correction {
        Rows dx, dz;
        Rows dv;  // W Ut^T P dz over every row
    };

    // The correction that solves [S, W Ut^T P] [dx; dZ] = r: dZ = M^-1 P Ut r, since Ut S = 0, then
    // dx the bottom rows of r - W Ut^T P dZ.
    void correction(const Rows& r, Correction& made) {
        t_.resize(st_.k(), cols_);
        kernels_.times_ut(layout_, r.data(), t_.data());
        // A block held by row is its transpose held by column.
        made.dz.resize(st_.k(), cols_);
        Eigen::Map<Matrix>(made.dz.data(), cols_, st_.k()) =
            plan_.solve_transposed(Eigen::Map<const Matrix>(t_.data(), cols_, st_.k()));
        made.dv.resize(y_.rows(), cols_);
        made.dx.resize(st_.n(), cols_);
        if (!plan_.full()) {
            kernels_.bottom_correction(layout_, r.data(), made.dz.data(), made.dv.data(), made.dx.data());
            return;
        }
        made.dv = Rows(plan_.w() * Matrix(times_ut_transposed(made.dz)));
        for (Eigen::Index j = 0; j < st_.n(); ++j) {
            const Eigen::Index row = st_.bottom_row[std::size_t(j)];
            const double* rr = r.row(row).data();
            const double* vr = made.dv.row(row).data();
            double* out = made.dx.row(j).data();
            for (Eigen::Index c = 0; c < cols_; ++c) out[c] = rr[c] - vr[c];
        }
    }

    // (P Ut)^T z, one row a series.
    Rows times_ut_transposed(const Rows& z) const {
        Rows u = Rows::Zero(y_.rows(), cols_);
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            const double* za = z.row(a).data();
            const double scale = st_.row_scale[std::size_t(a)];
            double* aggregate = u.row(st_.aggregate_row[std::size_t(a)]).data();
            for (Eigen::Index c = 0; c < cols_; ++c) aggregate[c] = scale * za[c];
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                const double entry = st_.scaled[q];
                double* bottom = u.row(st_.bottom_row[std::size_t(st_.column[q])]).data();
                for (Eigen::Index c = 0; c < cols_; ++c) bottom[c] -= entry * za[c];
            }
        }
        return u;
    }

    // y - S x - W (P Ut)^T Z into r_, every sum in pairs, with the magnitudes of its terms.
    void residual() {
        r_.resize(y_.rows(), cols_);
        magnitude_.resize(y_.rows(), cols_);
        if (!plan_.full()) {
            kernels_.residual(layout_, {y_.data(), x_hi_.data(), x_lo_.data(), z_hi_.data(), z_lo_.data(), r_.data(),
                                        magnitude_.data()});
            return;
        }
        kernels_.full_weight_residual(layout_, {{y_.data(), x_hi_.data(), x_lo_.data(), z_hi_.data(), z_lo_.data(), r_.data(),
                                                 magnitude_.data()},
                                                plan_.w().data(), full_weight_scratch_.data()});
    }

    // Per column, the largest entry of |S| |x|.
    std::vector<double> magnitudes(const Rows& x) const {
        std::vector<double> top(static_cast<std::size_t>(cols_));
        kernels_.measure(layout_, {x.data()}, {top.data(), nullptr});
        return top;
    }

    StepSizes early_sizes() const {
        StepSizes sizes{std::vector<double>(std::size_t(cols_)), std::vector<double>(std::size_t(cols_)),
                        std::vector<double>(std::size_t(cols_), 0.0), {}};
        kernels_.measure(layout_, {made_.dx.data(), x_hi_.data()}, {sizes.change.data(), sizes.answer.data()});
        return sizes;
    }

    // The sizes of step 2 on: |S| |dx|, the answer summed in pairs and its largest magnitude, and the
    // rounding of forming it and its correction: |r| + |W Ut^T P dz| on the bottom rows round by a few
    // eps, which can be far more than dx where they cancel, and the answer keeps that error whatever
    // the steps' sizes.
    StepSizes sizes(const Rows& r) {
        const auto cols = std::size_t(cols_);
        StepSizes sizes{std::vector<double>(cols), std::vector<double>(cols), std::vector<double>(cols), {}};
        std::vector<double> formed(cols);
        answer_.resize(y_.rows(), cols_);
        kernels_.measure(layout_, {made_.dx.data(), x_hi_.data(), x_lo_.data(), r.data(), made_.dv.data(), answer_.data()},
                         {sizes.change.data(), sizes.rounding.data(), formed.data(), sizes.answer.data()});
        answer_current_ = true;
        for (std::size_t c = 0; c < cols; ++c) {
            sizes.rounding[c] = kPairRounding * sizes.rounding[c] + kFinalRounding * sizes.answer[c];
            sizes.rounding[c] += kCorrectionRounding * formed[c];
        }
        return sizes;
    }

    const AggregatePlan& plan_;
    const Structure& st_;
    const RefinementKernels& kernels_;
    const AggregateLayout layout_;
    const Rows y_;
    const Eigen::Index cols_;
    Rows x_hi_, x_lo_, z_hi_, z_lo_;
    Rows r_, magnitude_, t_;
    Correction made_, hidden_;
    Rows answer_;
    std::vector<double> full_weight_scratch_;  // the room of the residual's sums for a full W
    bool answer_current_ = false;
    int steps_ = 0;
};

// The answer for one block of forecast columns held by row, or the refusal of the acceptance rule.
Result<Rows> refine_block(const AggregatePlan& plan, Rows Y, bool finite_input) {
    clear_underflow();
    std::vector<double> forecast(std::size_t(Y.cols()), 0.0);
    for (Eigen::Index i = 0; i < Y.rows(); ++i) {
        for (Eigen::Index c = 0; c < Y.cols(); ++c) forecast[std::size_t(c)] = std::max(forecast[std::size_t(c)], std::fabs(Y(i, c)));
    }
    Refinement refinement(plan, std::move(Y));
    if (!finite_input) {
        (void)refinement.step();
        return refinement.take_answer();
    }
    const Verdict verdict = refine_until_bounded(std::move(forecast), [&] { return refinement.step(); });
    if (verdict != Verdict::Accept) return fail(beyond_working_precision());
    return refinement.take_answer();
}

// Forecast columns are refined a few at a time: the steps work row by row on blocks held by row,
// which stay in cache at this width, and a slow column holds back only its neighbours.
constexpr Eigen::Index kColumns = 16;

// Each forecast's power of two 2^e, and v 2^e as scale_values() forms it: by one factor while 2^e
// is a normal double, else by ldexp. A factor of 1 leaves every finite value as it is.
struct PowersOfTwo {
    std::vector<int> e;
    std::vector<double> factor;
    bool by_factor = true;  // whether every 2^e[c] is a normal double

    explicit PowersOfTwo(std::vector<int> exponents) : e(std::move(exponents)), factor(e.size()) {
        for (std::size_t c = 0; c < e.size(); ++c) {
            const bool normal = e[c] >= std::numeric_limits<double>::min_exponent - 1 &&
                                e[c] < std::numeric_limits<double>::max_exponent;
            by_factor = by_factor && normal;
            factor[c] = normal ? std::ldexp(1.0, e[c]) : 1.0;
        }
    }
    PowersOfTwo inverse() const {
        std::vector<int> minus(e.size());
        for (std::size_t c = 0; c < e.size(); ++c) minus[c] = -e[c];
        return PowersOfTwo(std::move(minus));
    }
    // to[c] = from[c] 2^e[first + c] for c < count; false when some result is not finite.
    bool apply(const double* from, double* to, std::size_t first, std::size_t count) const {
        bool finite = true;
        if (by_factor) {
            const double* f = factor.data() + first;
            for (std::size_t c = 0; c < count; ++c) {
                to[c] = from[c] * f[c];
                finite &= std::fabs(to[c]) <= std::numeric_limits<double>::max();
            }
            return finite;
        }
        for (std::size_t c = 0; c < count; ++c) {
            to[c] = scaled_by(from[c], e[first + c]);
            finite &= std::fabs(to[c]) <= std::numeric_limits<double>::max();
        }
        return finite;
    }
};

// For forecasts held transposed, the exponent that brings each forecast into [1, 2) at its largest
// magnitude, as reconcile() chooses it; none when a forecast is not finite or some value of it
// would leave the normal range (reconcile() then takes them). Only the smallest nonzero magnitude of
// a forecast can fall out of range, its largest landing in [1, 2).
std::optional<PowersOfTwo> transposed_exponents(const Eigen::Ref<const Matrix>& Yt) {
    const auto h = std::size_t(Yt.rows());
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    std::vector<double> largest(h, 0.0), smallest(h, kInfinity);
    bool finite = true;
    for (Eigen::Index i = 0; i < Yt.cols(); ++i) {
        const double* __restrict forecast_values = Yt.col(i).data();
        double* __restrict top = largest.data();
        double* __restrict bottom = smallest.data();
        for (std::size_t c = 0; c < h; ++c) {
            const double magnitude = std::fabs(forecast_values[c]);
            finite &= magnitude <= std::numeric_limits<double>::max();
            top[c] = top[c] < magnitude ? magnitude : top[c];
            const double nonzero = magnitude != 0.0 ? magnitude : kInfinity;
            bottom[c] = nonzero < bottom[c] ? nonzero : bottom[c];
        }
    }
    if (!finite) return std::nullopt;
    std::vector<int> e(h);
    for (std::size_t c = 0; c < h; ++c) {
        e[c] = scale_exponent(largest[c]);
        if (smallest[c] < kInfinity && !scales_exactly(smallest[c], e[c])) return std::nullopt;
    }
    return PowersOfTwo(std::move(e));
}

}  // namespace

Result<Matrix> AggregatePlan::apply(const Matrix& Y, bool finite_input) const {
    Matrix out(Y.rows(), Y.cols());
    for (Eigen::Index first = 0; first < Y.cols(); first += kColumns) {
        const Eigen::Index count = std::min(kColumns, Y.cols() - first);
        auto answer = refine_block(*this, Rows(Y.middleCols(first, count)), finite_input);
        if (!answer) return fail(std::move(answer.error()));
        out.middleCols(first, count) = *answer;
    }
    return out;
}

std::optional<Result<Matrix>> AggregatePlan::apply_transposed(const Eigen::Ref<const Matrix>& Yt) const {
    const auto scale = transposed_exponents(Yt);
    if (!scale) return std::nullopt;
    const PowersOfTwo back = scale->inverse();
    const Eigen::Index m = Yt.cols();
    Matrix out(Yt.rows(), m);
    bool finite = true;
    for (Eigen::Index first = 0; first < Yt.rows(); first += kColumns) {
        const Eigen::Index count = std::min(kColumns, Yt.rows() - first);
        // Row i of the block is series i of forecasts first.., side by side in Yt's column i.
        Rows block(m, count);
        for (Eigen::Index i = 0; i < m; ++i) {
            (void)scale->apply(Yt.col(i).data() + first, block.row(i).data(), std::size_t(first), std::size_t(count));
        }
        // The forecasts of the next block and the answers of this one lie in m columns far apart,
        // more streams than the processor follows: fetch them while this block is refined.
        for (Eigen::Index i = 0; i < m; ++i) {
            // A block's 16 values of a column span up to three cache lines.
            for (Eigen::Index at : {Eigen::Index(0), kColumns / 2, kColumns - 1}) {
                if (first + kColumns + at < Yt.rows()) __builtin_prefetch(Yt.col(i).data() + first + kColumns + at);
                if (first + at < Yt.rows()) __builtin_prefetch(out.col(i).data() + first + at, 1);
            }
        }
        auto answer = refine_block(*this, std::move(block), true);
        if (!answer) return Result<Matrix>(fail(std::move(answer.error())));
        for (Eigen::Index i = 0; i < m; ++i) {
            finite &= back.apply(answer->row(i).data(), out.col(i).data() + first, std::size_t(first), std::size_t(count));
        }
    }
    // An answer beyond the float64 range is refused by reconcile(), in its own words.
    if (!finite) return std::nullopt;
    return Result<Matrix>(std::move(out));
}

}  // namespace morva::reconciliation::detail
