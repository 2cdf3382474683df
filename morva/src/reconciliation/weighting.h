// The error weighting W of a reconciliation as the routes read it: the identity (OLS), a diagonal of
// weights (WLS) or a full covariance (MinT), rescaled by one power of two where that keeps every entry.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "morva/src/reconciliation/scaling.h"

namespace morva::reconciliation::detail {

struct Weighting {
    const std::vector<double>* diagonal = nullptr;  // WLS: one weight a series
    const Eigen::MatrixXd* full = nullptr;          // MinT: the covariance
    const ExponentRange* full_range = nullptr;      // exponent_range of the covariance, when known

    bool is_full() const { return full != nullptr; }
    double operator()(Eigen::Index i, Eigen::Index j) const {
        if (full) return (*full)(i, j);
        if (i != j) return 0.0;
        return diagonal ? (*diagonal)[std::size_t(i)] : 1.0;
    }
    double diagonal_entry(Eigen::Index i) const { return (*this)(i, i); }
};

}  // namespace morva::reconciliation::detail
