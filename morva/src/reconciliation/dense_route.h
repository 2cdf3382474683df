// The dense route: any summing matrix, through the augmented system [W S; S^T 0] [r; x] = [y; 0],
// whose condition is that of the problem (the normal equations would square it). The answer is S x.
#pragma once

#include <Eigen/Dense>

#include "morva/src/error.h"
#include "morva/src/reconciliation/weighting.h"

namespace morva::reconciliation::detail {

// The largest augmented system (m + n) that is factorised whole; larger ones are solved through W
// and the normal equations.
inline constexpr Eigen::Index kLargestAugmented = 400;

// Reconciles Y (m x h) with S (m x n) under W, which the caller has found regular. `finite_input`:
// every input is finite; otherwise the first solve's answer is returned as it is (NaN flows through).
[[nodiscard]] Result<Eigen::MatrixXd> reconcile_dense(const Eigen::MatrixXd& S, const Eigen::MatrixXd& Y,
                                                      const Weighting& W, bool finite_input);

}  // namespace morva::reconciliation::detail
