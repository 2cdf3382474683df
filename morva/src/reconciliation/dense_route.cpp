#include "morva/src/reconciliation/dense_route.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "morva/src/reconciliation/acceptance.h"
#include "morva/src/reconciliation/double_double.h"
#include "morva/src/reconciliation/factorisation.h"
#include "morva/src/reconciliation/scaling.h"

namespace morva::reconciliation::detail {

namespace {

using Matrix = Eigen::MatrixXd;

// The augmented system K z = [y; 0], z = [r; x], K = [W S; S^T 0], and its equilibration by powers
// of two E = diag(2^e): W's block on its own, then every column of E S brought to at most about 1
// (equilibrating the whole of K would let a large S push a small W out of range, though the answer
// depends on both). E K E is what is factorised; the refinement works in the units of the input.
struct AugmentedSystem {
    const Matrix& S;
    const Weighting& W;
    Eigen::Index m = 0;
    Eigen::Index n = 0;
    std::vector<int> e;
    bool exact = true;  // whether every nonzero entry of K keeps all its bits in E K E

    double entry(Eigen::Index i, Eigen::Index j) const {
        if (i < m && j < m) return W(i, j);
        if (i < m && j >= m) return S(i, j - m);
        if (i >= m && j < m) return S(j, i - m);
        return 0.0;
    }
};

AugmentedSystem augmented_system(const Matrix& S, const Weighting& W) {
    AugmentedSystem sys{S, W, S.rows(), S.cols(), {}, true};
    Matrix w(sys.m, sys.m);
    for (Eigen::Index j = 0; j < sys.m; ++j) {
        for (Eigen::Index i = 0; i < sys.m; ++i) w(i, j) = W(i, j);
    }
    sys.e = symmetric_equilibration(w);
    sys.e.resize(std::size_t(sys.m + sys.n), 0);
    for (Eigen::Index j = 0; j < sys.n; ++j) {
        int top = std::numeric_limits<int>::min();
        for (Eigen::Index i = 0; i < sys.m; ++i) {
            if (S(i, j) != 0.0 && std::isfinite(S(i, j))) top = std::max(top, exponent_of(S(i, j)) + sys.e[std::size_t(i)]);
        }
        sys.e[std::size_t(sys.m + j)] = top == std::numeric_limits<int>::min() ? 0 : std::clamp(-top, -4000, 4000);
    }
    for (Eigen::Index j = 0; j < sys.m + sys.n; ++j) {
        for (Eigen::Index i = 0; i < sys.m + sys.n; ++i) {
            sys.exact = sys.exact && scales_exactly(sys.entry(i, j), sys.e[std::size_t(i)] + sys.e[std::size_t(j)]);
        }
    }
    return sys;
}

// The correction's solver: the equilibrated augmented system by LU with full pivoting while it is
// small; beyond, its block elimination through W and the normal equations S^T W^-1 S (whose
// condition is the square of the problem's: the refinement's rate shows when that is too much).
class AugmentedSolver {
public:
    explicit AugmentedSolver(const AugmentedSystem& sys) : sys_(sys) {
        const Eigen::Index size = sys.m + sys.n;
        scaled_s_.resize(sys.m, sys.n);
        for (Eigen::Index j = 0; j < sys.n; ++j) {
            for (Eigen::Index i = 0; i < sys.m; ++i) scaled_s_(i, j) = scaled(i, sys.m + j);
        }
        if (size <= kLargestAugmented) {
            Matrix k(size, size);
            for (Eigen::Index j = 0; j < size; ++j) {
                for (Eigen::Index i = 0; i < size; ++i) k(i, j) = scaled(i, j);
            }
            augmented_.compute(k, false);
            nullity_ = augmented_.nullity();
            pivot_ratio_ = augmented_.pivot_ratio();
            return;
        }
        blocked_ = true;
        if (sys.W.is_full()) {
            Matrix w(sys.m, sys.m);
            for (Eigen::Index j = 0; j < sys.m; ++j) {
                for (Eigen::Index i = 0; i < sys.m; ++i) w(i, j) = scaled(i, j);
            }
            w_.compute(w, true);
            pivot_ratio_ = w_.pivot_ratio();
        } else {
            diagonal_.resize(sys.m);
            for (Eigen::Index i = 0; i < sys.m; ++i) diagonal_[i] = scaled(i, i);
        }
        const Matrix a = scaled_s_.transpose() * w_solve(scaled_s_);
        normal_.compute(Matrix((a + a.transpose()) * 0.5), true);
        nullity_ = normal_.nullity();
        pivot_ratio_ = std::min(pivot_ratio_, normal_.pivot_ratio());
    }

    Eigen::Index nullity() const { return nullity_; }
    double pivot_ratio() const { return pivot_ratio_; }

    // (E K E)^-1 b.
    Matrix solve(const Matrix& b) const { return blocked_ ? solve_blocked(b) : augmented_.solve(b); }

    // Entry (i, j) of E K E, and of E S E.
    double scaled(Eigen::Index i, Eigen::Index j) const {
        return scaled_by(sys_.entry(i, j), sys_.e[std::size_t(i)] + sys_.e[std::size_t(j)]);
    }
    const Matrix& scaled_s() const { return scaled_s_; }

private:

    Matrix w_solve(const Matrix& b) const {
        if (sys_.W.is_full()) return w_.solve(b);
        return diagonal_.cwiseInverse().asDiagonal() * b;
    }

    // [W S; S^T 0] [r; x] = [b1; b2]: x = A^-1 (S^T W^-1 b1 - b2), r = W^-1 (b1 - S x).
    Matrix solve_blocked(const Matrix& b) const {
        const Matrix b1 = b.topRows(sys_.m);
        const Matrix b2 = b.bottomRows(sys_.n);
        const Matrix x = normal_.solve(Matrix(scaled_s_.transpose() * w_solve(b1) - b2));
        Matrix z(b.rows(), b.cols());
        z.topRows(sys_.m) = w_solve(Matrix(b1 - scaled_s_ * x));
        z.bottomRows(sys_.n) = x;
        return z;
    }

    const AugmentedSystem& sys_;
    Matrix scaled_s_;
    bool blocked_ = false;
    morva::detail::Factorisation augmented_;
    morva::detail::Factorisation w_;
    Eigen::VectorXd diagonal_;
    morva::detail::Factorisation normal_;
    Eigen::Index nullity_ = 0;
    double pivot_ratio_ = 1.0;
};

constexpr int kForecastExponent = 0;

// The refinement of z' = E^-1 z 2^g held in pairs (hi, lo), one step at a time, in the units of the
// equilibrated system E K E z' = E [y; 0] 2^g, whose entries are those of K exactly; g is each
// forecast column's power of two that brings E y to about 2^kForecastExponent. The answer is S x = E^-1 (E S E) x' / 2^g.
class Refinement {
public:
    Refinement(const AugmentedSystem& sys, const AugmentedSolver& solver, const Matrix& Y)
        : sys_(sys), solver_(solver), s_(solver.scaled_s()), hi_(Matrix::Zero(sys.m + sys.n, Y.cols())), lo_(hi_) {
        const Eigen::Index size = sys.m + sys.n;
        if (sys.W.is_full()) {
            w_.resize(sys.m, sys.m);
            for (Eigen::Index j = 0; j < sys.m; ++j) {
                for (Eigen::Index i = 0; i < sys.m; ++i) w_(i, j) = solver.scaled(i, j);
            }
        } else {
            w_.resize(sys.m, 1);
            for (Eigen::Index i = 0; i < sys.m; ++i) w_(i, 0) = solver.scaled(i, i);
        }
        b_ = Matrix::Zero(size, Y.cols());
        lost_ = Matrix::Zero(size, Y.cols());
        g_.assign(std::size_t(Y.cols()), 0);
        for (Eigen::Index c = 0; c < Y.cols(); ++c) {
            int top = std::numeric_limits<int>::min();
            for (Eigen::Index i = 0; i < sys.m; ++i) {
                if (Y(i, c) != 0.0 && std::isfinite(Y(i, c))) top = std::max(top, exponent_of(Y(i, c)) + sys.e[std::size_t(i)]);
            }
            // The largest scaled forecast is 2^kForecastExponent: an answer far smaller than its
            // forecasts keeps that many more binary orders above the bottom of the range.
            const int g = top == std::numeric_limits<int>::min() ? 0 : kForecastExponent - top;
            g_[std::size_t(c)] = g;
            for (Eigen::Index i = 0; i < sys.m; ++i) {
                b_(i, c) = scaled_by(Y(i, c), sys.e[std::size_t(i)] + g);
                // A forecast that falls below the normal range on the way loses up to its spacing.
                if (!scales_exactly(Y(i, c), sys.e[std::size_t(i)] + g)) lost_(i, c) = 0x1p-1074;
            }
        }
    }

    // The forecasts' largest magnitude per column, in the units of the answer's sizes.
    std::vector<double> forecast() const {
        std::vector<double> largest(std::size_t(b_.cols()), 0.0);
        for (Eigen::Index c = 0; c < b_.cols(); ++c) {
            for (Eigen::Index i = 0; i < sys_.m; ++i) {
                largest[std::size_t(c)] = std::max(largest[std::size_t(c)], std::fabs(scaled_by(b_(i, c), -sys_.e[std::size_t(i)])));
            }
        }
        return largest;
    }

    StepSizes step() {
        Matrix magnitude = Matrix::Zero(b_.rows(), b_.cols());
        const Matrix r = steps_ == 0 ? b_ : residual(magnitude);
        const Matrix dz = solver_.solve(r);
        for (Eigen::Index c = 0; c < hi_.cols(); ++c) {
            for (Eigen::Index i = 0; i < hi_.rows(); ++i) {
                DoubleDouble z{hi_(i, c), lo_(i, c)};
                z.add(dz(i, c));
                z.normalise();
                hi_(i, c) = z.hi;
                lo_(i, c) = z.lo;
            }
        }
        StepSizes result = sizes(dz);
        result.hidden.assign(std::size_t(hi_.cols()), std::numeric_limits<double>::infinity());
        if (steps_ >= 2) {
            Matrix f = hidden_error_vector(magnitude);
            for (Eigen::Index c = 0; c < f.cols(); ++c) {
                for (Eigen::Index i = 0; i < f.rows(); ++i) f(i, c) += std::copysign(lost_(i, c), f(i, c));
            }
            result.hidden = magnitudes(solver_.solve(f));
            for (double& h : result.hidden) h *= hidden_error_safety(r.rows());
        }
        ++steps_;
        result.underflowed = underflow_raised();
        return result;
    }

    // The answer S x, summed in pairs, in the units of the forecasts.
    Matrix answer() const {
        Matrix out(sys_.m, hi_.cols());
        for (Eigen::Index c = 0; c < hi_.cols(); ++c) {
            for (Eigen::Index i = 0; i < sys_.m; ++i) out(i, c) = answer_row(i, c, g_[std::size_t(c)]).first;
        }
        return out;
    }

private:
    // S x 2^g = E^-1 (E S E) x', row by row (answer_row).
    Matrix scaled_answer() const {
        Matrix out(sys_.m, hi_.cols());
        for (Eigen::Index c = 0; c < hi_.cols(); ++c) {
            for (Eigen::Index i = 0; i < sys_.m; ++i) out(i, c) = answer_row(i, c, 0).first;
        }
        return out;
    }

    // Row i of E^-1 (E S E) x' 2^-shift for column c, summed in pairs, and the sum of its terms'
    // magnitudes. The terms are summed against the largest of them, so that neither the products of
    // the scaled values nor the unscaling leave the float64 range on the way.
    std::pair<double, double> answer_row(Eigen::Index i, Eigen::Index c, int shift, const Matrix* z = nullptr) const {
        auto x = [&](Eigen::Index j) {
            return z ? DoubleDouble{(*z)(sys_.m + j, c), 0.0} : DoubleDouble{hi_(sys_.m + j, c), lo_(sys_.m + j, c)};
        };
        int top = std::numeric_limits<int>::min();
        for (Eigen::Index j = 0; j < sys_.n; ++j) {
            const double s = s_(i, j);
            const double v = x(j).hi;
            if (s != 0.0 && v != 0.0 && std::isfinite(s) && std::isfinite(v)) top = std::max(top, exponent_of(s) + exponent_of(v));
        }
        if (top == std::numeric_limits<int>::min()) {
            bool nan = false;
            for (Eigen::Index j = 0; j < sys_.n; ++j) nan = nan || std::isnan(s_(i, j) * x(j).hi);
            return nan ? std::pair{std::nan(""), std::nan("")} : std::pair{0.0, 0.0};
        }
        DoubleDouble sum;
        double magnitude = 0.0;
        for (Eigen::Index j = 0; j < sys_.n; ++j) {
            const double s = s_(i, j);
            const DoubleDouble v = x(j);
            if (s == 0.0 || (v.hi == 0.0 && v.lo == 0.0)) continue;
            const int ev = exponent_of(v.hi);
            const DoubleDouble significand{scaled_by(v.hi, -ev), scaled_by(v.lo, -ev)};
            const double factor = scaled_by(s, ev - top);
            sum.add_product(factor, significand);
            magnitude += std::fabs(factor * significand.hi);
        }
        const int back = top - sys_.e[std::size_t(i)] - shift;
        return {scaled_by(sum.value(), back), scaled_by(magnitude, back)};
    }

    // b' - K' z' in pairs, block by block, and the magnitudes of the terms of each row.
    Matrix residual(Matrix& magnitude) const {
        const Eigen::Index m = sys_.m;
        const Eigen::Index size = m + sys_.n;
        Matrix r(size, hi_.cols());
        std::vector<CheckedSum> sums(static_cast<std::size_t>(size));
        auto z = [&](Eigen::Index j, Eigen::Index c) { return DoubleDouble{-hi_(j, c), -lo_(j, c)}; };
        for (Eigen::Index c = 0; c < hi_.cols(); ++c) {
            for (Eigen::Index i = 0; i < size; ++i) {
                sums[std::size_t(i)] = CheckedSum{};
                sums[std::size_t(i)].add(b_(i, c));
            }
            for (Eigen::Index l = 0; l < m; ++l) {  // W' r'
                const DoubleDouble zl = z(l, c);
                if (zl.hi == 0.0 && zl.lo == 0.0) continue;
                if (w_.cols() == 1) {
                    sums[std::size_t(l)].add_product(w_(l, 0), zl);
                    continue;
                }
                for (Eigen::Index i = 0; i < m; ++i) {
                    if (w_(i, l) != 0.0) sums[std::size_t(i)].add_product(w_(i, l), zl);
                }
            }
            for (Eigen::Index j = 0; j < sys_.n; ++j) {  // S' x' into the first rows, S'^T r' into the last
                const DoubleDouble zj = z(m + j, c);
                CheckedSum& row = sums[std::size_t(m + j)];
                for (Eigen::Index i = 0; i < m; ++i) {
                    const double s = s_(i, j);
                    if (s == 0.0) continue;
                    if (zj.hi != 0.0 || zj.lo != 0.0) sums[std::size_t(i)].add_product(s, zj);
                    row.add_product(s, z(i, c));
                }
            }
            for (Eigen::Index i = 0; i < size; ++i) {
                r(i, c) = sums[std::size_t(i)].sum.value();
                magnitude(i, c) = sums[std::size_t(i)].magnitude;
            }
        }
        return r;
    }

    // Per column, the largest entry of |S| |x| 2^g for the x part of z (held like hi_).
    std::vector<double> magnitudes(const Matrix& z) const {
        std::vector<double> largest(std::size_t(z.cols()), 0.0);
        for (Eigen::Index c = 0; c < z.cols(); ++c) {
            for (Eigen::Index i = 0; i < sys_.m; ++i) largest[std::size_t(c)] = std::max(largest[std::size_t(c)], answer_row(i, c, 0, &z).second);
            if (z.col(c).hasNaN()) largest[std::size_t(c)] = std::numeric_limits<double>::quiet_NaN();
        }
        return largest;
    }

    StepSizes sizes(const Matrix& dz) const {
        StepSizes sizes{magnitudes(dz), {}, magnitudes(hi_), {}};
        // A correction entry below the float64 range is lost: up to the smallest spacing in every
        // scaled bottom-level value.
        Matrix spacing = Matrix::Zero(hi_.rows(), 1);
        spacing.bottomRows(sys_.n).setConstant(0x1p-1070);
        const double underflow = magnitudes(spacing)[0];
        const Matrix y = scaled_answer();
        for (Eigen::Index c = 0; c < y.cols(); ++c) {
            const double largest = y.col(c).cwiseAbs().maxCoeff();
            sizes.answer.push_back(y.col(c).hasNaN() ? std::numeric_limits<double>::quiet_NaN() : largest);
            sizes.rounding[std::size_t(c)] =
                kPairRounding * sizes.rounding[std::size_t(c)] + kFinalRounding * largest + underflow;
        }
        return sizes;
    }

    const AugmentedSystem& sys_;
    const AugmentedSolver& solver_;
    const Matrix& s_;  // E S E
    Matrix w_;         // E W E: one column for a diagonal W
    Matrix b_;      // E [y; 0] 2^g
    Matrix lost_;   // what forming b_ lost, entry by entry
    std::vector<int> g_;
    Matrix hi_;
    Matrix lo_;
    int steps_ = 0;
};

// A refusal says "has rank r of n" only where exact elimination of the equilibrated augmented
// system shows its rank (W is regular, so the nullity is that of S^T W^-1 S); otherwise the system
// is singular to working precision.
Error refusal_of(const AugmentedSystem& sys, const AugmentedSolver& solver) {
    constexpr Eigen::Index kLargestCertified = 400;
    const Eigen::Index size = sys.m + sys.n;
    if (sys.exact && size <= kLargestCertified) {
        Matrix k(size, size);
        for (Eigen::Index j = 0; j < size; ++j) {
            for (Eigen::Index i = 0; i < size; ++i) k(i, j) = solver.scaled(i, j);
        }
        if (const auto rank = morva::detail::certified_rank(std::move(k)); rank && *rank < size) {
            const Eigen::Index nullity = std::min(size - *rank, sys.n);
            return rank_deficient("S^T W^-1 S", sys.n - nullity, sys.n);
        }
    }
    return beyond_working_precision();
}

}  // namespace

Result<Matrix> reconcile_dense(const Matrix& S, const Matrix& Y, const Weighting& W, bool finite_input) {
    const AugmentedSystem sys = augmented_system(S, W);
    if (finite_input && !sys.exact) return fail(beyond_range("S^T W^-1 S"));
    const AugmentedSolver solver(sys);
    if (finite_input && (solver.nullity() > 0 || beyond_working_precision(solver.pivot_ratio(), S.rows() + S.cols()))) {
        return fail(refusal_of(sys, solver));
    }
    clear_underflow();
    Refinement refinement(sys, solver, Y);
    if (!finite_input) {
        (void)refinement.step();
        return refinement.answer();
    }
    const Verdict verdict = refine_until_bounded(refinement.forecast(), [&] { return refinement.step(); });
    if (verdict != Verdict::Accept) return fail(refusal_of(sys, solver));
    return refinement.answer();
}

}  // namespace morva::reconciliation::detail
