// Forecast reconciliation: make base forecasts of a hierarchy coherent (every aggregate equal to the
// sum of its children) by projecting them through a summing matrix with OLS, WLS or MinT weights.
// Also the two-level star summing matrix; tree-shaped ones come from hierarchy/tree.h.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <Eigen/Dense>

#include "morva/src/error.h"

namespace morva {

// Dense float64 matrix, stored column by column; a vector travels as a one-column matrix.
using Matrix = Eigen::MatrixXd;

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

// The m x n 0/1 matrix of a two-level hierarchy: the total row first, then the n x n identity.
// Panics (std::length_error) when (n + 1) * n does not fit in memory sizes.
[[nodiscard]] Matrix simple_star(std::uint64_t n_leaves);

// Reconciles base forecasts Y (m x h) with summing matrix S (m x n): S (S^T W^-1 S)^-1 S^T W^-1 Y.
// Fails with ShapeMismatch when the shapes do not fit and with Other when a system is singular.
[[nodiscard]] Result<Matrix> reconcile(const Matrix& S, const Matrix& Y, ReconciliationMethod method);

}  // namespace morva::reconciliation
