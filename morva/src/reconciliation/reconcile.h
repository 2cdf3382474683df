// Forecast reconciliation: make base forecasts of a hierarchy coherent (every aggregate equal to the
// sum of its children) by projecting them through a summing matrix with OLS, WLS or MinT weights.
// Also the two-level star summing matrix; tree-shaped ones come from hierarchy/tree.h.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <Eigen/Dense>

#include "morva/src/error.h"

namespace morva {

// Dense float64 matrix, stored column by column; a vector travels as a one-column matrix.
using Matrix = Eigen::MatrixXd;

// The m x n matrix that maps n bottom-level series to all m series of a hierarchy: entry (i, j) is 1.0
// when series i includes bottom series j. Those built here hold only 0.0 and 1.0; converted ones are
// taken as given.
struct SummingMatrix {
    Matrix matrix;

    const Matrix& as_ref() const { return matrix; }
};

}  // namespace morva

namespace morva::reconciliation {

// Ordinary least squares: every series weighted alike.
struct Ols {};
// Weighted least squares: one weight (variance) per series, W = diag(weights).
struct Wls {
    std::vector<double> weights;
};
// Minimum trace: W is the m x m covariance of the base-forecast errors.
struct MinT {
    Matrix covariance;
};

using ReconciliationMethod = std::variant<Ols, Wls, MinT>;

// The (n + 1) x n summing matrix of one total over n bottom series: the total row first, then the
// identity. Throws std::bad_alloc when (n + 1) x n cannot be allocated, the overflow case included.
[[nodiscard]] SummingMatrix simple_star(std::uint64_t n_leaves);

// The same matrix written row by row into `rows`, (n + 1) x n entries that are all 0.0 on entry:
// only the 1.0 entries are stored.
void write_simple_star_rows(std::uint64_t n_leaves, double* rows);

// Reconciles base forecasts Y (m x h) with summing matrix S (m x n): S (S^T W^-1 S)^-1 S^T W^-1 Y.
// Fails with ShapeMismatch when the shapes do not fit, and with Other for a zero or non-finite WLS
// weight. When S holds a unit row for every bottom series, the equivalent k x k system of its k
// aggregate rows is solved; otherwise the augmented system [W S; S^T 0]. Every answer with finite
// input is refined with residuals in doubled precision until its error bound is below 2^-42 of the
// largest value of its forecast column, and returned as S x, coherent by construction; otherwise the
// call fails with an Other "singular matrix: ...": "has rank r of n" where a factorisation shows an
// exactly zero pivot, "is singular to working precision" where the refinement does not converge.
[[nodiscard]] Result<Matrix> reconcile(const Matrix& S, const Matrix& Y, ReconciliationMethod method);

// Reconciles many blocks of forecasts with one summing matrix and method, each block held transposed:
// row j of a block (h x m) is one forecast column, and so it is of the result. Each block gets the
// outcome of reconcile(S, block^T, method), transposed. For OLS and WLS with a unit row for every
// bottom series (trees, stars) the summing matrix is analysed and its aggregate system factorised
// once, and the forecasts are never transposed. S must outlive the reconciler.
class BlockReconciler {
public:
    BlockReconciler(const Matrix& S, const ReconciliationMethod& method);

    [[nodiscard]] Result<Matrix> reconcile_transposed(const Eigen::Ref<const Matrix>& Yt) const;

    // Whether the blocks share one analysis, so that reconciling in blocks costs no more than at once.
    bool shares_analysis() const { return static_cast<bool>(prepared_); }

private:
    const Matrix& S_;
    ReconciliationMethod method_;
    // Empty, or the shared aggregate route: no result when a block must take reconcile() instead.
    std::function<std::optional<Result<Matrix>>(const Eigen::Ref<const Matrix>&)> prepared_;
};

}  // namespace morva::reconciliation

namespace morva::detail {

// Whether a rows x cols float64 matrix has a size that can be represented (not that memory suffices).
[[nodiscard]] bool matrix_size_fits(std::uint64_t rows, std::uint64_t cols);

// A rows x cols matrix of 0.0. Throws std::bad_alloc when the size cannot be represented or allocated,
// so an impossible hierarchy size never wraps around into a small buffer.
[[nodiscard]] Matrix zero_matrix(std::uint64_t rows, std::uint64_t cols);

}  // namespace morva::detail
