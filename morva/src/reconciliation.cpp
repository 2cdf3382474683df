#include "morva/src/reconciliation.h"

#include <cmath>
#include <cstddef>
#include <charconv>
#include <string>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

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

using Lu = Eigen::FullPivLU<Matrix>;

std::string text(Eigen::Index value) { return std::to_string(value); }

// Shortest text that reads back as the same double ("0", "inf", "nan", "1e-300").
std::string text(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Pivots below the smallest normal double are where the factorisation gives up: dividing by them
// would turn the result into infinities or NaN, so such a system is reported as singular. NaN pivots
// come from NaN input and flow through unreported.
std::optional<Error> singular(const Lu& lu, std::string_view what) {
    const auto pivots = lu.matrixLU().diagonal();
    Eigen::Index rank = 0;
    while (rank < pivots.size() && !(std::abs(pivots[rank]) < std::numeric_limits<double>::min())) {
        ++rank;
    }
    if (rank == pivots.size()) return std::nullopt;
    return Error(Other{"singular matrix: " + std::string(what) + " has rank " + text(rank) + " of " +
                       text(pivots.size())});
}

// LU with full pivoting; the solve then uses every pivot (threshold 0), however small.
Lu factorise(const Matrix& a) {
    Lu lu(a.rows(), a.cols());
    lu.setThreshold(0.0);
    lu.compute(a);
    return lu;
}

std::optional<Error> check_shapes(const Matrix& S, const Matrix& Y, const ReconciliationMethod& method) {
    const Eigen::Index m = S.rows();
    if (Y.rows() != m) {
        return Error(ShapeMismatch{text(m) + " rows", text(Y.rows()) + " rows"});
    }
    if (const auto* wls = std::get_if<Wls>(&method); wls && wls->weights.size() != std::size_t(m)) {
        return Error(ShapeMismatch{text(m) + " weights",
                                   std::to_string(wls->weights.size()) + " weights"});
    }
    if (const auto* mint = std::get_if<MinT>(&method);
        mint && (mint->covariance.rows() != m || mint->covariance.cols() != m)) {
        return Error(ShapeMismatch{text(m) + "x" + text(m) + " covariance",
                                   text(mint->covariance.rows()) + "x" +
                                       text(mint->covariance.cols()) + " covariance"});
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

// X solves (S^T SW) X = S^T YW, where SW and YW are S and Y weighted by W^-1; returns S X.
Result<Matrix> project(const Matrix& S, const Matrix& SW, const Matrix& YW) {
    // Without bottom series the only coherent forecast is all zeros.
    if (S.cols() == 0) return Matrix(Matrix::Zero(S.rows(), YW.cols()));
    const Matrix A = S.transpose() * SW;
    const Matrix B = S.transpose() * YW;
    const Lu lu = factorise(A);
    if (auto error = singular(lu, "S^T W^-1 S")) return fail(std::move(*error));
    const Matrix X = lu.solve(B);
    return Matrix(S * X);
}

Result<Matrix> reconcile_ols(const Matrix& S, const Matrix& Y) { return project(S, S, Y); }

Result<Matrix> reconcile_wls(const Matrix& S, const Matrix& Y, const std::vector<double>& weights) {
    Matrix SW(S.rows(), S.cols());
    Matrix YW(Y.rows(), Y.cols());
    for (Eigen::Index i = 0; i < S.rows(); ++i) {
        const double r = 1.0 / weights[std::size_t(i)];
        SW.row(i) = S.row(i) * r;
        YW.row(i) = Y.row(i) * r;
    }
    return project(S, SW, YW);
}

Result<Matrix> reconcile_mint(const Matrix& S, const Matrix& Y, const Matrix& covariance) {
    if (covariance.size() == 0) return project(S, S, Y);  // no series: nothing to weight
    const Lu lu = factorise(covariance);
    if (auto error = singular(lu, "covariance")) return fail(std::move(*error));
    const Matrix SW = lu.solve(S);
    const Matrix YW = lu.solve(Y);
    return project(S, SW, YW);
}

}  // namespace

SummingMatrix simple_star(std::uint64_t n_leaves) {
    if (n_leaves == std::numeric_limits<std::uint64_t>::max()) throw std::bad_alloc();
    SummingMatrix star{detail::zero_matrix(n_leaves + 1, n_leaves)};
    const auto n = static_cast<Eigen::Index>(n_leaves);
    star.matrix.row(0).setOnes();
    for (Eigen::Index j = 0; j < n; ++j) star.matrix(1 + j, j) = 1.0;
    return star;
}

Result<Matrix> reconcile(const Matrix& S, const Matrix& Y, ReconciliationMethod method) {
    if (auto error = check_shapes(S, Y, method)) return fail(std::move(*error));
    struct Dispatch {
        const Matrix& S;
        const Matrix& Y;
        Result<Matrix> operator()(const Ols&) const { return reconcile_ols(S, Y); }
        Result<Matrix> operator()(const Wls& wls) const {
            if (auto error = check_weights(wls.weights)) return fail(std::move(*error));
            return reconcile_wls(S, Y, wls.weights);
        }
        Result<Matrix> operator()(const MinT& mint) const {
            return reconcile_mint(S, Y, mint.covariance);
        }
    };
    return std::visit(Dispatch{S, Y}, method);
}

}  // namespace morva::reconciliation
