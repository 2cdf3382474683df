// The dense factorisations of the reconciliation routes: a pivoted Cholesky for symmetric positive
// definite systems, LU with full pivoting for the rest, and the rank that the pivots show.
#pragma once

#include <optional>
#include <vector>

#include <Eigen/Dense>

namespace morva::detail {

using Matrix = Eigen::MatrixXd;

// P A P^T = L D L^T with diagonal pivoting: at every step the largest remaining diagonal entry becomes
// the pivot. For a symmetric positive definite A the largest entry of every remaining block lies on its
// diagonal, so this makes the same pivot choices as LU with full pivoting, with half the work and in
// blocks. compute() reads the lower triangle and fails (leaving the caller to fall back on the full LU)
// as soon as a pivot is not a normal positive number, which shows A is not positive definite.
class PivotedCholesky {
public:
    [[nodiscard]] bool compute(Matrix a);
    // b := A^-1 b, column by column.
    void solve_in_place(Matrix& b) const;
    // The smallest ratio of a pivot to the diagonal entry of A it came from: how much of that entry
    // cancelled. Near 2^-52 the pivot is rounding noise.
    double smallest_pivot_ratio() const { return smallest_pivot_ratio_; }

private:
    void swap_symmetric(Matrix& a, Matrix& unscaled, Eigen::Index k0, Eigen::Index j, Eigen::Index p,
                        std::vector<double>& work);

    Matrix l_;                               // unit L below the diagonal, D on it; the rest is scratch
    std::vector<Eigen::Index> permutation_;  // position k holds original index permutation_[k]
    double smallest_pivot_ratio_ = 1.0;
};

// Whether the unpivoted Cholesky factorisation of the lower triangle of A finds every pivot a normal
// positive number: then A is positive definite and regular. Cheaper than PivotedCholesky, for callers
// that need only the answer.
[[nodiscard]] bool positive_definite(Matrix a);

// A factorised square matrix: the pivoted Cholesky when it is symmetric positive definite, otherwise
// LU with full pivoting, whose pivots below the smallest normal double count as zero: they show the
// rank. Solves use every pivot, so a matrix holding NaN gives NaN.
class Factorisation {
public:
    void compute(const Matrix& a, bool symmetric);
    // How many pivots are zero (below the smallest normal); 0 for the Cholesky, which has none.
    [[nodiscard]] Eigen::Index nullity() const { return nullity_; }
    [[nodiscard]] Matrix solve(const Matrix& b) const;
    // How small the smallest pivot is against what it came from: for the Cholesky, against the
    // diagonal entry of its row; for LU with full pivoting, against the first (largest) pivot. Its
    // reciprocal is a lower bound of the condition number.
    [[nodiscard]] double pivot_ratio() const { return pivot_ratio_; }

private:
    double pivot_ratio_ = 1.0;
    bool use_cholesky_ = false;
    PivotedCholesky cholesky_;
    Eigen::FullPivLU<Matrix> lu_;
    Eigen::Index nullity_ = 0;
};

// The rank of `a` where fraction-free elimination with full pivoting reaches a block of exact zeros
// with every operation exact in float64 (checked by FMA): then `a` is of that rank exactly. None when
// an operation rounds, overflows or meets a value that is not finite: rounding can make zeros.
[[nodiscard]] std::optional<Eigen::Index> certified_rank(Matrix a);

// The nullity that LU with full pivoting shows for `a` (pivots below the smallest normal), or 0
// when `a` holds values that are not finite, for which rank means nothing.
[[nodiscard]] Eigen::Index lu_nullity(const Matrix& a);

}  // namespace morva::detail
