/*
 * Factorises dense matrices for the reconciliation solvers and counts exact ranks. PivotedCholesky
 * keeps a symmetric matrix as P A P^T = L D L^T, with unit lower L below the diagonal and the
 * pivots D on it, each pivot being the largest remaining diagonal entry. Factorisation tries it
 * for symmetric finite input and otherwise uses an LU with row and column permutations, reporting
 * a nullity and a smallest pivot ratio either way; compute must come before solve.
 * positive_definite is a plain blocked Cholesky test, and certified_rank eliminates with every
 * step checked to be exact, returning no answer rather than a rounded one.
 */
#include "morva/src/reconciliation/factorisation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "morva/src/reconciliation/scaling.h"
#include "vekt/src/lower_update.h"

namespace morva::detail {

bool PivotedCholesky::compute(Matrix a) {
    constexpr Eigen::Index block = 64;
    const Eigen::Index n = a.rows();
    permutation_.resize(std::size_t(n));
    for (Eigen::Index k = 0; k < n; ++k) permutation_[std::size_t(k)] = k;
    // The elimination is the one of LU: column k of L is the pivot column divided by the pivot, and
    // the remaining block loses L(:, k) times the unscaled pivot column. Within a panel the unscaled
    // columns are kept in `unscaled`, and work[i] holds what the panel has taken off a(i, i) so far.
    Matrix unscaled(n, std::min(block, n));
    std::vector<double> work(static_cast<std::size_t>(n));
    const Eigen::VectorXd diagonal = a.diagonal();
    for (Eigen::Index k0 = 0; k0 < n; k0 += block) {
        const Eigen::Index kb = std::min(block, n - k0);
        std::fill(work.begin() + k0, work.end(), 0.0);
        for (Eigen::Index j = k0; j < k0 + kb; ++j) {
            const Eigen::Index done = j - k0;  // panel columns already eliminated
            Eigen::Index pivot = j;
            double largest = -std::numeric_limits<double>::infinity();
            for (Eigen::Index i = j; i < n; ++i) {
                // work is brought up to date one column at a time: each new panel column adds only
                // its own term L(i, j-1) times unscaled(i, j-1), so the candidate diagonals are
                // current without touching the trailing block.
                if (done > 0) work[std::size_t(i)] += a(i, j - 1) * unscaled(i, done - 1);
                const double d = a(i, i) - work[std::size_t(i)];
                if (d > largest) {
                    largest = d;
                    pivot = i;
                }
            }
            // Written negated so that a NaN pivot fails too; a largest pivot below the smallest
            // normal double makes compute return false.
            if (!(largest >= std::numeric_limits<double>::min())) return false;
            // The swap comes before the column update below, which reads row j of the panel's
            // earlier columns.
            if (pivot != j) swap_symmetric(a, unscaled, k0, j, pivot, work);
            a(j, j) = largest;
            const Eigen::Index below = n - j - 1;
            if (below > 0) {
                if (done > 0) {
                    a.col(j).tail(below).noalias() -=
                        a.block(j + 1, k0, below, done) * unscaled.row(j).head(done).transpose();
                }
                // Kept before the division because later columns of this panel and the trailing
                // update need the unscaled values.
                unscaled.col(done).tail(below) = a.col(j).tail(below);
                a.col(j).tail(below) /= largest;
            }
        }
        const Eigen::Index rest = n - k0 - kb;
        if (rest > 0) {
            const auto stride = std::size_t(n);
            // The trailing block is updated only once per panel, over all kb columns; inside the
            // panel that update reached just column j and work.
            vekt::lower_update(std::size_t(rest), std::size_t(kb), {&a(k0 + kb, k0), stride},
                               {&unscaled(k0 + kb, 0), std::size_t(unscaled.outerStride())},
                               {&a(k0 + kb, k0 + kb), stride});
        }
    }
    smallest_pivot_ratio_ = 1.0;
    for (Eigen::Index k = 0; k < n; ++k) {
        // Each pivot is measured against the original diagonal entry it came from, found through
        // the permutation: a pivot 1e-12 from a diagonal 4 gives 2.5e-13.
        smallest_pivot_ratio_ = std::min(smallest_pivot_ratio_, a(k, k) / diagonal[permutation_[std::size_t(k)]]);
    }
    l_ = std::move(a);
    return true;
}

bool positive_definite(Matrix a) {
    constexpr Eigen::Index block = 64;
    const Eigen::Index n = a.rows();
    const auto stride = std::size_t(n);
    for (Eigen::Index k0 = 0; k0 < n; k0 += block) {
        const Eigen::Index kb = std::min(block, n - k0);
        for (Eigen::Index j = k0; j < k0 + kb; ++j) {
            const Eigen::Index done = j - k0;  // panel columns of L already made
            const Eigen::Index below = n - j;
            if (done > 0) {
                a.col(j).tail(below).noalias() -=
                    a.block(j, k0, below, done) * a.row(j).segment(k0, done).transpose();
            }
            if (!(a(j, j) >= std::numeric_limits<double>::min())) return false;
            // Dividing the column, diagonal included, by the square root leaves L with a positive
            // diagonal in place.
            a.col(j).tail(below) /= std::sqrt(a(j, j));
        }
        const Eigen::Index rest = n - k0 - kb;
        if (rest > 0) {
            const vekt::ConstColumns panel{&a(k0 + kb, k0), stride};
            vekt::lower_update(std::size_t(rest), std::size_t(kb), panel, panel, {&a(k0 + kb, k0 + kb), stride});
        }
    }
    return true;
}

// Exchanges indices j < p of the partly factorised matrix held in the lower triangle.
void PivotedCholesky::swap_symmetric(Matrix& a, Matrix& unscaled, Eigen::Index k0, Eigen::Index j,
                                     Eigen::Index p, std::vector<double>& work) {
    const Eigen::Index n = a.rows();
    // Exchanged: row parts left of j, the diagonals, the entries strictly between j and p (column
    // j below j against row p left of p, hence crossed), and the column parts below p; a(p, j)
    // stays put.
    a.row(j).head(j).swap(a.row(p).head(j));
    unscaled.row(j).head(j - k0).swap(unscaled.row(p).head(j - k0));
    std::swap(a(j, j), a(p, p));
    for (Eigen::Index i = j + 1; i < p; ++i) std::swap(a(i, j), a(p, i));
    a.col(j).tail(n - p - 1).swap(a.col(p).tail(n - p - 1));
    std::swap(work[std::size_t(j)], work[std::size_t(p)]);
    std::swap(permutation_[std::size_t(j)], permutation_[std::size_t(p)]);
}

void PivotedCholesky::solve_in_place(Matrix& b) const {
    // Eigen's triangular solves take the address of the first coefficient, which an empty matrix lacks.
    if (b.size() == 0) return;
    Matrix c(b.rows(), b.cols());
    // Row k of c is row permutation_[k] of b, so the factor's order is used; the last loop undoes
    // it.
    for (std::size_t k = 0; k < permutation_.size(); ++k) c.row(Eigen::Index(k)) = b.row(permutation_[k]);
    l_.triangularView<Eigen::UnitLower>().solveInPlace(c);
    // Dividing by the stored pivots applies D^-1 between the two unit-triangular solves.
    for (Eigen::Index k = 0; k < c.rows(); ++k) c.row(k) /= l_(k, k);
    l_.triangularView<Eigen::UnitLower>().transpose().solveInPlace(c);
    for (std::size_t k = 0; k < permutation_.size(); ++k) b.row(permutation_[k]) = c.row(Eigen::Index(k));
}

void Factorisation::compute(const Matrix& a, bool symmetric) {
    const bool finite = reconciliation::detail::all_entries_finite(a);
    // A failed Cholesky leaves use_cholesky_ false and the LU below is used instead; non-finite
    // input never tries Cholesky.
    use_cholesky_ = symmetric && finite && cholesky_.compute(a);
    nullity_ = 0;
    pivot_ratio_ = 1.0;
    if (use_cholesky_) {
        pivot_ratio_ = cholesky_.smallest_pivot_ratio();
        return;
    }
    lu_.compute(a);
    // With a non-finite entry the nullity stays 0 and the ratio 1.
    if (!finite) return;
    const auto pivots = lu_.matrixLU().diagonal();
    for (Eigen::Index k = 0; k < pivots.size(); ++k) {
        // A pivot below the smallest normal double counts as null, and each ratio is taken against
        // the first pivot.
        nullity_ += std::abs(pivots[k]) < std::numeric_limits<double>::min();
        pivot_ratio_ = std::min(pivot_ratio_, std::abs(pivots[k]) / std::abs(pivots[0]));
    }
}

Matrix Factorisation::solve(const Matrix& b) const {
    if (b.size() == 0) return b;  // nothing to solve for, and no first coefficient to hand Eigen
    if (use_cholesky_) {
        Matrix x = b;
        cholesky_.solve_in_place(x);
        return x;
    }
    // With P A Q = L U, x = Q U^-1 L^-1 P b.
    Matrix c = lu_.permutationP() * b;
    lu_.matrixLU().triangularView<Eigen::UnitLower>().solveInPlace(c);
    lu_.matrixLU().triangularView<Eigen::Upper>().solveInPlace(c);
    return lu_.permutationQ() * c;
}

namespace {

// a b - c d when every step of it is exact, else none.
std::optional<double> exact_cross(double a, double b, double c, double d) {
    const double ab = a * b;
    const double cd = c * d;
    // Both products must be finite and exact, their FMA residuals zero.
    if (!std::isfinite(ab) || !std::isfinite(cd) || std::fma(a, b, -ab) != 0.0 || std::fma(c, d, -cd) != 0.0) {
        return std::nullopt;
    }
    const double difference = ab - cd;
    const double back = difference - ab;
    // The two-sum error of the difference must also vanish: 3 * 5 - 2 * 4 = 7 passes.
    if ((ab - (difference - back)) + (-cd - back) != 0.0) return std::nullopt;
    return difference;
}

}  // namespace

// Each step replaces a(i, j) by (pivot a(i, j) - a(i, k) a(k, j)) / previous pivot. For [[2, 1],
// [4, 2]]: pivot 4 after the row swap, a(1, 1) = (4 * 1 - 2 * 2) / 1 = 0, so the rank is 1.
std::optional<Eigen::Index> certified_rank(Matrix a) {
    const Eigen::Index n = std::min(a.rows(), a.cols());
    double previous = 1.0;
    for (Eigen::Index k = 0; k < n; ++k) {
        Eigen::Index pr = k;
        Eigen::Index pc = k;
        for (Eigen::Index j = k; j < a.cols(); ++j) {
            for (Eigen::Index i = k; i < a.rows(); ++i) {
                if (!std::isfinite(a(i, j))) return std::nullopt;
                if (std::abs(a(i, j)) > std::abs(a(pr, pc))) {
                    pr = i;
                    pc = j;
                }
            }
        }
        // The largest remaining magnitude is zero, so every remaining entry is, and the rank is
        // the k steps taken.
        if (a(pr, pc) == 0.0) return k;
        a.row(k).swap(a.row(pr));
        a.col(k).swap(a.col(pc));
        const double pivot = a(k, k);
        for (Eigen::Index j = k + 1; j < a.cols(); ++j) {
            for (Eigen::Index i = k + 1; i < a.rows(); ++i) {
                const auto cross = exact_cross(pivot, a(i, j), a(i, k), a(k, j));
                if (!cross) return std::nullopt;
                const double q = *cross / previous;
                // The division must be exact too: q times previous must give back the cross value
                // without rounding.
                if (!std::isfinite(q) || std::fma(q, previous, -*cross) != 0.0) return std::nullopt;
                a(i, j) = q;
            }
        }
        previous = pivot;
    }
    return n;
}

Eigen::Index lu_nullity(const Matrix& a) {
    Factorisation f;
    f.compute(a, false);
    return f.nullity();
}

}  // namespace morva::detail
