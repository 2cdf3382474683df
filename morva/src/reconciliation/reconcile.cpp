// The entry of reconciliation: checks the shapes and the weights, brings every forecast column to
// about 1 by a power of two, chooses the route and scales the answer back.
#include "morva/src/reconciliation/reconcile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "morva/src/reconciliation/acceptance.h"
#include "morva/src/reconciliation/aggregate_route.h"
#include "morva/src/reconciliation/dense_route.h"
#include "morva/src/reconciliation/factorisation.h"
#include "morva/src/reconciliation/scaling.h"
#include "morva/src/reconciliation/weighting.h"

namespace morva::detail {

bool matrix_size_fits(std::uint64_t rows, std::uint64_t cols) {
    constexpr std::uint64_t max_entries = std::numeric_limits<std::size_t>::max() / sizeof(double);
    constexpr auto max_index = static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max());
    return rows <= max_index && cols <= max_index && (cols == 0 || rows <= max_entries / cols);
}

Matrix zero_matrix(std::uint64_t rows, std::uint64_t cols) {
    if (!matrix_size_fits(rows, cols)) throw std::bad_alloc();
    return Matrix::Zero(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
}

}  // namespace morva::detail

namespace morva::reconciliation {

namespace {

using namespace detail;

std::string text(Eigen::Index value) { return std::to_string(value); }

// Shortest text that reads back as the same double ("0", "inf", "nan").
std::string text(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

std::optional<Error> check_shapes(const Matrix& S, const Matrix& Y, const ReconciliationMethod& method) {
    const Eigen::Index m = S.rows();
    if (Y.rows() != m) return Error(ShapeMismatch{text(m) + " rows", text(Y.rows()) + " rows"});
    if (const auto* wls = std::get_if<Wls>(&method); wls && wls->weights.size() != std::size_t(m)) {
        return Error(ShapeMismatch{text(m) + " weights", std::to_string(wls->weights.size()) + " weights"});
    }
    if (const auto* mint = std::get_if<MinT>(&method);
        mint && (mint->covariance.rows() != m || mint->covariance.cols() != m)) {
        return Error(ShapeMismatch{text(m) + "x" + text(m) + " covariance",
                                   text(mint->covariance.rows()) + "x" + text(mint->covariance.cols()) + " covariance"});
    }
    return std::nullopt;
}

std::optional<Error> check_weights(const std::vector<double>& weights) {
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] == 0.0 || !std::isfinite(weights[i])) {
            return Error(Other{"weight " + std::to_string(i) + " is " + text(weights[i]) +
                               ", expected a finite non-zero value"});
        }
    }
    return std::nullopt;
}

// Whether (v 2^e_j) 2^e_i is exact for every entry v of a matrix whose entries' exponents span
// `range`: every factor, product and result stays in the normal range. It then equals 2^(e_i + e_j) v.
bool scales_exactly_in_two_steps(const ExponentRange& range, const std::vector<int>& e) {
    if (range.empty()) return true;
    const auto [low, high] = std::minmax_element(e.begin(), e.end());
    const long smallest = *low;
    const long largest = *high;
    auto normal = [](long exponent) { return exponent >= -1022 && exponent <= 1023; };
    return normal(smallest) && normal(largest) && normal(range.smallest + smallest) && normal(range.largest + largest) &&
           normal(range.smallest + 2 * smallest) && normal(range.largest + 2 * largest);
}

// The covariance scaled by 2^(e_i + e_j), or none when some entry would lose bits on the way.
std::optional<Matrix> equilibrated(const Matrix& covariance, const std::vector<int>& e, const ExponentRange& range) {
    Matrix scaled(covariance.rows(), covariance.cols());
    if (range.all_finite && scales_exactly_in_two_steps(range, e)) {
        // The usual case, without a test per entry: by a power of two for the column, then the row's.
        std::vector<double> factor(e.size());
        for (std::size_t i = 0; i < e.size(); ++i) factor[i] = scaled_by(1.0, e[i]);
        for (Eigen::Index j = 0; j < scaled.cols(); ++j) {
            const double* in = covariance.col(j).data();
            double* out = scaled.col(j).data();
            const double column_factor = factor[std::size_t(j)];
            for (Eigen::Index i = 0; i < scaled.rows(); ++i) out[i] = (in[i] * column_factor) * factor[std::size_t(i)];
        }
        return scaled;
    }
    for (Eigen::Index j = 0; j < scaled.cols(); ++j) {
        const double* in = covariance.col(j).data();
        double* out = scaled.col(j).data();
        for (Eigen::Index i = 0; i < scaled.rows(); ++i) {
            const int shift = e[std::size_t(i)] + e[std::size_t(j)];
            if (!scales_exactly(in[i], shift)) return std::nullopt;
            out[i] = scaled_by(in[i], shift);
        }
    }
    return scaled;
}

// A covariance must be regular: after symmetric equilibration by powers of two, positive definite or
// without an exactly zero pivot in LU with full pivoting. An equilibration that cannot keep every
// entry exactly shows nothing; the routes then judge the system.
std::optional<Error> check_covariance(const Matrix& covariance, ExponentRange& range) {
    const std::vector<int> e = symmetric_equilibration(covariance, &range);
    auto scaled = equilibrated(covariance, e, range);
    if (!scaled) return std::nullopt;
    // The usual covariance is positive definite: its test takes the scaled copy, which the other
    // tests then build anew.
    if (morva::detail::positive_definite(std::move(*scaled))) return std::nullopt;
    scaled = equilibrated(covariance, e, range);
    if (morva::detail::lu_nullity(*scaled) == 0) return std::nullopt;
    if (const auto rank = morva::detail::certified_rank(std::move(*scaled)); rank && *rank < covariance.rows()) {
        return rank_deficient("covariance", *rank, covariance.rows());
    }
    return beyond_working_precision("covariance");
}

// Whether the method's own matrix is finite; WLS weights are checked to be finite before this.
bool all_finite(const ReconciliationMethod& method) {
    const auto* mint = std::get_if<MinT>(&method);
    return mint == nullptr || all_entries_finite(mint->covariance);
}

Weighting weighting_of(const ReconciliationMethod& method) {
    if (const auto* wls = std::get_if<Wls>(&method)) return {&wls->weights, nullptr};
    if (const auto* mint = std::get_if<MinT>(&method)) return {nullptr, &mint->covariance};
    return {};
}

// x := x 2^(sign e_c), column by column.
void scale_columns(Matrix& x, const std::vector<int>& e, int sign) {
    for (Eigen::Index c = 0; c < x.cols(); ++c) {
        scale_values(x.col(c).data(), std::size_t(x.rows()), sign * e[std::size_t(c)]);
    }
}

// Each forecast column brought into [1, 2) at its largest magnitude by a power of two (the answer is
// linear in it), or none when some forecast would lose bits on the way: one column spans more than
// the float64 range.
std::optional<std::vector<int>> column_exponents(const Matrix& Y) {
    std::vector<int> e(std::size_t(Y.cols()));
    for (Eigen::Index c = 0; c < Y.cols(); ++c) {
        e[std::size_t(c)] = scale_exponent(largest_magnitude(Y.col(c).data(), std::size_t(Y.rows())));
        for (Eigen::Index i = 0; i < Y.rows(); ++i) {
            if (!scales_exactly(Y(i, c), e[std::size_t(c)])) return std::nullopt;
        }
    }
    return e;
}

// The aggregate route for forecasts that scale exactly, its answer scaled back; none when the
// forecasts do not scale exactly.
std::optional<Result<Matrix>> with_scaled_columns(const Matrix& Y, const AggregatePlan& plan, bool finite_input) {
    const auto e = column_exponents(Y);
    if (!e) return std::nullopt;
    Matrix scaled = Y;
    scale_columns(scaled, *e, 1);
    auto result = plan.apply(scaled, finite_input);
    if (result) scale_columns(*result, *e, -1);
    return result;
}

// The route: the aggregate system for S with a unit row for every column and finite forecasts (it
// would not spread a NaN over every series as the augmented system does), where it holds S, W and the
// forecasts in one frame; the augmented system, which equilibrates them, otherwise.
Result<Matrix> route(const Matrix& S, std::optional<Structure> structure, const Matrix& Y, bool finite_forecasts,
                     const Weighting& W, bool finite_input) {
    auto result = [&]() -> Result<Matrix> {
        if (finite_forecasts && structure) {
            if (auto plan = AggregatePlan::prepare(std::move(*structure), W, finite_input)) {
                if (!*plan) return fail(std::move(plan->error()));
                if (auto answer = with_scaled_columns(Y, **plan, finite_input)) return std::move(*answer);
            }
        }
        return reconcile_dense(S, Y, W, finite_input);
    }();
    if (result && finite_input && !all_entries_finite(*result)) {
        return fail(Error(Other{"singular matrix: the reconciled forecasts have entries beyond the float64 range"}));
    }
    return result;
}

}  // namespace

SummingMatrix simple_star(std::uint64_t n_leaves) {
    if (n_leaves == std::numeric_limits<std::uint64_t>::max()) throw std::bad_alloc();
    SummingMatrix star{morva::detail::zero_matrix(n_leaves + 1, n_leaves)};
    const auto n = static_cast<Eigen::Index>(n_leaves);
    star.matrix.row(0).setOnes();
    for (Eigen::Index j = 0; j < n; ++j) star.matrix(1 + j, j) = 1.0;
    return star;
}

void write_simple_star_rows(std::uint64_t n_leaves, double* rows) {
    const auto n = std::size_t(n_leaves);
    std::fill(rows, rows + n, 1.0);
    for (std::size_t j = 0; j < n; ++j) rows[(1 + j) * n + j] = 1.0;
}

Result<Matrix> reconcile(const Matrix& S, const Matrix& Y, ReconciliationMethod method) {
    if (auto error = check_shapes(S, Y, method)) return fail(std::move(*error));
    if (const auto* wls = std::get_if<Wls>(&method)) {
        if (auto error = check_weights(wls->weights)) return fail(std::move(*error));
    }
    // One pass over S shows both whether it is finite and its structure.
    SummingScan scan = scan_summing_matrix(S);
    const bool finite_forecasts = all_entries_finite(Y);
    const bool finite_input = scan.finite && finite_forecasts && all_finite(method);
    // Above this order the covariance's own factorisation would cost more than the whole aggregate
    // route, which never inverts it; there a singular covariance is answered by the augmented or
    // aggregate system, or refused by it.
    constexpr Eigen::Index kLargestCheckedCovariance = 512;
    ExponentRange covariance_range;
    const auto* mint = std::get_if<MinT>(&method);
    const bool checked = mint && finite_input && S.rows() <= kLargestCheckedCovariance;
    if (checked) {
        if (auto error = check_covariance(mint->covariance, covariance_range)) return fail(std::move(*error));
    }
    if (S.cols() == 0) return Matrix(Matrix::Zero(S.rows(), Y.cols()));  // the only coherent forecast
    Weighting W = weighting_of(method);
    if (checked) W.full_range = &covariance_range;  // read once already
    return route(S, std::move(scan.structure), Y, finite_forecasts, W, finite_input);
}

BlockReconciler::BlockReconciler(const Matrix& S, const ReconciliationMethod& method) : S_(S), method_(method) {
    // OLS and WLS of a structured summing matrix share one plan, under the conditions in which
    // reconcile() takes the same route; anything else reconciles each block anew.
    const auto* wls = std::get_if<Wls>(&method_);
    if (std::holds_alternative<MinT>(method_) || S.cols() == 0) return;
    if (wls && (wls->weights.size() != std::size_t(S.rows()) || check_weights(wls->weights))) return;
    auto structure = find_structure(S);
    if (!structure) return;
    auto plan = AggregatePlan::prepare(std::move(*structure), weighting_of(method_), true);
    if (!plan) return;
    auto shared = std::make_shared<const Result<AggregatePlan>>(std::move(*plan));
    const Eigen::Index m = S.rows();
    prepared_ = [shared, m](const Eigen::Ref<const Matrix>& Yt) -> std::optional<Result<Matrix>> {
        // Forecasts that reconcile() would not send this way (wrong length, not finite) go there.
        if (Yt.cols() != m) return std::nullopt;
        if (!*shared) {
            if (!all_entries_finite(Yt)) return std::nullopt;
            return Result<Matrix>(fail(shared->error()));
        }
        return (*shared)->apply_transposed(Yt);
    };
}

Result<Matrix> BlockReconciler::reconcile_transposed(const Eigen::Ref<const Matrix>& Yt) const {
    if (prepared_) {
        if (auto result = prepared_(Yt)) return std::move(*result);
    }
    auto result = reconcile(S_, Matrix(Yt.transpose()), method_);
    if (!result) return result;
    return Matrix(result->transpose());
}

}  // namespace morva::reconciliation
