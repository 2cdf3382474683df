#include "morva/src/reconciliation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <charconv>
#include <memory>
#include <string>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "morva/src/sparse_cholesky.h"
#include "vekt/src/lower_update.h"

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
                if (done > 0) work[std::size_t(i)] += a(i, j - 1) * unscaled(i, done - 1);
                const double d = a(i, i) - work[std::size_t(i)];
                if (d > largest) {
                    largest = d;
                    pivot = i;
                }
            }
            if (!(largest >= std::numeric_limits<double>::min())) return false;
            if (pivot != j) swap_symmetric(a, unscaled, k0, j, pivot, work);
            a(j, j) = largest;
            const Eigen::Index below = n - j - 1;
            if (below > 0) {
                if (done > 0) {
                    a.col(j).tail(below).noalias() -=
                        a.block(j + 1, k0, below, done) * unscaled.row(j).head(done).transpose();
                }
                unscaled.col(done).tail(below) = a.col(j).tail(below);
                a.col(j).tail(below) /= largest;
            }
        }
        const Eigen::Index rest = n - k0 - kb;
        if (rest > 0) {
            const auto stride = std::size_t(n);
            vekt::lower_update(std::size_t(rest), std::size_t(kb), {&a(k0 + kb, k0), stride},
                               {&unscaled(k0 + kb, 0), std::size_t(unscaled.outerStride())},
                               {&a(k0 + kb, k0 + kb), stride});
        }
    }
    smallest_pivot_ratio_ = 1.0;
    for (Eigen::Index k = 0; k < n; ++k) {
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
    for (std::size_t k = 0; k < permutation_.size(); ++k) c.row(Eigen::Index(k)) = b.row(permutation_[k]);
    l_.triangularView<Eigen::UnitLower>().solveInPlace(c);
    for (Eigen::Index k = 0; k < c.rows(); ++k) c.row(k) /= l_(k, k);
    l_.triangularView<Eigen::UnitLower>().transpose().solveInPlace(c);
    for (std::size_t k = 0; k < permutation_.size(); ++k) b.row(permutation_[k]) = c.row(Eigen::Index(k));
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

// Whether every entry is finite, in one pass without temporaries.
bool all_entries_finite(const Eigen::Ref<const Matrix>& x) {
    bool all = true;
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        const double* column = x.col(j).data();
        for (Eigen::Index i = 0; i < x.rows(); ++i) all &= std::isfinite(column[i]);
    }
    return all;
}

// Pivots below the smallest normal double are where the factorisation gives up: dividing by them
// would turn the result into infinities or NaN, so such a system is reported as singular. NaN pivots
// come from NaN input and flow through unreported.
// `order` is the size of the matrix named in the message, whose nullity equals that of the factorised
// one (they differ when a smaller equivalent system is solved).
std::optional<Error> singular(const Lu& lu, std::string_view what, Eigen::Index order) {
    const auto pivots = lu.matrixLU().diagonal();
    Eigen::Index rank = 0;
    while (rank < pivots.size() && !(std::abs(pivots[rank]) < std::numeric_limits<double>::min())) {
        ++rank;
    }
    if (rank == pivots.size()) return std::nullopt;
    return Error(Other{"singular matrix: " + std::string(what) + " has rank " +
                       text(order - (pivots.size() - rank)) + " of " + text(order)});
}

Error out_of_range(std::string_view what) {
    return Error(Other{"singular matrix: " + std::string(what) + " has entries beyond the float64 range"});
}

// Finite input whose answer float64 cannot give: too nearly singular, or not coherent.
Error beyond_working_precision(std::string_view what = "S^T W^-1 S") {
    return Error(Other{"singular matrix: " + std::string(what) + " is singular to working precision"});
}

// A pivot this small against the diagonal entry it came from has lost all but a few of its bits to
// cancellation; the factorisation of that matrix says too little about its inverse.
constexpr double kSmallestPivotRatio = 0x1p-40;

// Every route checks its answer by one step of iterative refinement: from the answer's residual it
// computes the correction that the same factorisation gives, whose size estimates the answer's error.
// An answer whose estimate is small against its own largest value is returned exactly as computed;
// a larger one takes the correction (up to kRefinements times), and one whose estimate is still above
// kAcceptBelow is refused: float64 cannot solve that system well enough.
constexpr double kRefineAbove = 0x1p-46;
constexpr double kAcceptBelow = 0x1p-36;
constexpr int kRefinements = 2;

// On the structured routes the error of an answer is about the rounding of the forecasts'
// incoherence, amplified by the condition of M, which its smallest pivot ratio r stands for: when
// the incoherence (against the answer) is below kSkipCheckBelow r, the error stays below
// kRefineAbove and the answer is returned unchecked.
constexpr double kSkipCheckBelow = kRefineAbove / std::numeric_limits<double>::epsilon();

bool needs_check(double incoherence, double pivot_ratio, double largest_answer) {
    return !(incoherence <= kSkipCheckBelow * pivot_ratio * largest_answer);
}

// `correction(x)` returns the change to x, of x's shape, that one refinement step makes.
// `add(delta)` takes a step into x; by default x += delta.
template <class Correction, class Add>
std::optional<Error> refine(Matrix& x, Correction&& correction, Add&& add) {
    for (int step = 0;; ++step) {
        const Matrix delta = correction(static_cast<const Matrix&>(x));
        const double change = delta.size() == 0 ? 0.0 : delta.cwiseAbs().maxCoeff();
        // An overflowing correction leaves a non-finite answer, which the caller takes for the
        // overflow it is (and may try again with smaller forecasts).
        if (!std::isfinite(change)) {
            add(delta);
            return std::nullopt;
        }
        const double reference = x.size() == 0 ? 0.0 : x.cwiseAbs().maxCoeff();
        if (change <= kRefineAbove * reference) return std::nullopt;
        if (step == kRefinements) {
            if (change <= kAcceptBelow * reference) return std::nullopt;
            return beyond_working_precision();
        }
        add(delta);
    }
}

template <class Correction>
std::optional<Error> refine(Matrix& x, Correction&& correction) {
    return refine(x, correction, [&](const Matrix& delta) { x += delta; });
}

// A factorised square system: the pivoted Cholesky when the matrix is symmetric positive definite,
// otherwise LU with full pivoting.
class Solver {
public:
    static Result<Solver> factorise(const Matrix& a, bool symmetric, std::string_view what, bool finite_input) {
        return factorise(a, symmetric, what, a.rows(), finite_input);
    }

    // `finite_input`: every input of the call was finite, so a non-finite entry of `a` is an overflow,
    // which would otherwise turn into zero corrections or NaN.
    static Result<Solver> factorise(const Matrix& a, bool symmetric, std::string_view what,
                                    Eigen::Index order, bool finite_input) {
        Solver solver;
        const bool finite_matrix = all_entries_finite(a);
        if (!finite_matrix && finite_input) return fail(out_of_range(what));
        if (symmetric && finite_matrix && solver.cholesky_.compute(a)) {
            solver.use_cholesky_ = true;
            if (finite_input && solver.cholesky_.smallest_pivot_ratio() < kSmallestPivotRatio) {
                return fail(beyond_working_precision(what));
            }
            return solver;
        }
        solver.lu_.compute(a);
        // Rank means nothing for a matrix holding NaN or infinities: those values flow through.
        if (finite_matrix) {
            if (auto error = singular(solver.lu_, what, order)) return fail(std::move(*error));
            // With full pivoting the first pivot is the largest entry; pivots at its rounding level
            // are noise.
            const auto pivots = solver.lu_.matrixLU().diagonal().cwiseAbs();
            if (finite_input && pivots.size() > 0 &&
                pivots.minCoeff() < double(pivots.size()) * 0x1p-52 * pivots[0]) {
                return fail(beyond_working_precision(what));
            }
        }
        return solver;
    }

    // The pivoted Cholesky's smallest pivot ratio; 0 for LU, which keeps no such measure.
    double smallest_pivot_ratio() const { return use_cholesky_ ? cholesky_.smallest_pivot_ratio() : 0.0; }

    Matrix solve(const Matrix& b) const {
        if (b.size() == 0) return b;  // nothing to solve for, and no first coefficient to hand Eigen
        if (!use_cholesky_) {
            // Every pivot is used, however small or NaN, so non-finite input flows through.
            Matrix c = lu_.permutationP() * b;
            lu_.matrixLU().triangularView<Eigen::UnitLower>().solveInPlace(c);
            lu_.matrixLU().triangularView<Eigen::Upper>().solveInPlace(c);
            return lu_.permutationQ() * c;
        }
        Matrix x = b;
        cholesky_.solve_in_place(x);
        return x;
    }

private:
    bool use_cholesky_ = false;
    detail::PivotedCholesky cholesky_;
    Lu lu_;
};

// Compared tile by tile, so that the transposed reads stay within cache.
bool is_symmetric(const Matrix& a) {
    if (a.rows() != a.cols()) return false;
    constexpr Eigen::Index tile = 32;
    const Eigen::Index n = a.rows();
    for (Eigen::Index j0 = 0; j0 < n; j0 += tile) {
        for (Eigen::Index i0 = j0; i0 < n; i0 += tile) {
            for (Eigen::Index j = j0; j < std::min(n, j0 + tile); ++j) {
                for (Eigen::Index i = std::max(i0, j + 1); i < std::min(n, i0 + tile); ++i) {
                    if (!(a(i, j) == a(j, i))) return false;
                }
            }
        }
    }
    return true;
}

void mirror_lower(Matrix& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = j + 1; i < a.rows(); ++i) a(j, i) = a(i, j);
    }
}

// The nonzero entries of S row by row, columns ascending. Built only when every entry is finite,
// since skipping a zero is exact only then (0 * inf would be NaN).
struct SparseRows {
    std::vector<Eigen::Index> start;  // row r's entries are [start[r], start[r + 1])
    std::vector<Eigen::Index> column;
    std::vector<double> value;

    Eigen::Index rows() const { return Eigen::Index(start.size()) - 1; }
};

std::optional<SparseRows> sparse_rows(const Matrix& S) {
    if (!all_entries_finite(S)) return std::nullopt;
    SparseRows sparse;
    sparse.start.assign(std::size_t(S.rows()) + 1, 0);
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        for (Eigen::Index i = 0; i < S.rows(); ++i) sparse.start[std::size_t(i) + 1] += S(i, j) != 0.0;
    }
    for (std::size_t r = 1; r < sparse.start.size(); ++r) sparse.start[r] += sparse.start[r - 1];
    sparse.column.resize(std::size_t(sparse.start.back()));
    sparse.value.resize(std::size_t(sparse.start.back()));
    std::vector<Eigen::Index> next(sparse.start.begin(), sparse.start.end() - 1);
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        for (Eigen::Index i = 0; i < S.rows(); ++i) {
            if (S(i, j) == 0.0) continue;
            const auto at = std::size_t(next[std::size_t(i)]++);
            sparse.column[at] = j;
            sparse.value[at] = S(i, j);
        }
    }
    return sparse;
}

// A = S^T diag(scale) S, symmetric by construction. Summing matrices are mostly zeros, so the rows'
// nonzeros are multiplied pairwise when that is cheaper than the dense product.
Matrix weighted_gram(const Matrix& S, const std::vector<double>* scale) {
    const Eigen::Index n = S.cols();
    if (auto sparse = sparse_rows(S)) {
        double pair_work = 0.0;
        for (Eigen::Index r = 0; r < sparse->rows(); ++r) {
            const double count = double(sparse->start[std::size_t(r) + 1] - sparse->start[std::size_t(r)]);
            pair_work += count * count;
        }
        if (pair_work < 0.5 * double(S.rows()) * double(n) * double(n)) {
            Matrix a = Matrix::Zero(n, n);
            for (Eigen::Index r = 0; r < sparse->rows(); ++r) {
                const auto begin = std::size_t(sparse->start[std::size_t(r)]);
                const auto end = std::size_t(sparse->start[std::size_t(r) + 1]);
                const double factor = scale ? (*scale)[std::size_t(r)] : 1.0;
                for (std::size_t q = begin; q < end; ++q) {
                    // Entry (r, j) of the weighted S, exactly as the dense product would use it.
                    const double weighted = scale ? sparse->value[q] * factor : sparse->value[q];
                    double* column = &a(0, sparse->column[q]);
                    for (std::size_t p = q; p < end; ++p) column[sparse->column[p]] += sparse->value[p] * weighted;
                }
            }
            mirror_lower(a);
            return a;
        }
    }
    Matrix weighted = S;
    if (scale) {
        for (Eigen::Index r = 0; r < S.rows(); ++r) weighted.row(r) *= (*scale)[std::size_t(r)];
    }
    Matrix a = S.transpose() * weighted;
    mirror_lower(a);
    return a;
}

// A = S^T SW for a dense, finite SW, through the nonzeros of S when that is cheaper.
Matrix gram(const Matrix& S, const Matrix& SW) {
    const Eigen::Index n = S.cols();
    if (auto sparse = sparse_rows(S);
        sparse && 8.0 * double(sparse->value.size()) < double(S.rows()) * double(n) && all_entries_finite(SW)) {
        const Matrix sw_rows = SW.transpose();  // column r is row r of SW
        Matrix at = Matrix::Zero(n, n);         // A transposed: column i gathers row i of A
        for (Eigen::Index r = 0; r < sparse->rows(); ++r) {
            for (auto q = sparse->start[std::size_t(r)]; q < sparse->start[std::size_t(r) + 1]; ++q) {
                at.col(sparse->column[std::size_t(q)]) += sparse->value[std::size_t(q)] * sw_rows.col(r);
            }
        }
        return at.transpose();
    }
    return S.transpose() * SW;
}


// Sums and products carried to twice float64's precision as a pair hi + lo, for answers that cancel
// most of their forecasts: the plain subtraction x = y - correction rounds by eps |y|, which can be
// most of a small x, while the pair rounds by about eps^2 |y| before x itself is rounded once.
struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    // hi + lo += a b, the product's rounding error recovered exactly by an FMA.
    void add_product(double a, double b) {
        const double p = a * b;
        const double p_error = std::fma(a, b, -p);
        const double sum = hi + p;
        const double back = sum - hi;
        lo += ((hi - (sum - back)) + (p - back)) + p_error;
        hi = sum;
    }
    // hi + lo += (a c) b with the rounding of the coefficient a c kept as well.
    void add_product(double a, double c, double b) {
        const double ac = a * c;
        add_product(ac, b);
        lo += std::fma(a, c, -ac) * b;
    }
    double value() const { return hi + lo; }
};

// sums[i] -= sum_k A(i, k) X(k, c), each product added in pairs.
void subtract_products_in_pairs(std::vector<DoubleDouble>& sums, const Matrix& A, const Matrix& X, Eigen::Index c) {
    for (Eigen::Index k = 0; k < A.cols(); ++k) {
        const double x = -X(k, c);
        for (Eigen::Index i = 0; i < A.rows(); ++i) sums[std::size_t(i)].add_product(A(i, k), x);
    }
}

// Sn^T Wn^-1 (Yn - Sn X) for a diagonal Wn (`divisor` holds its entries; none for Wn = I), every
// sum of products carried in pairs: where the answer cancels most of its forecasts this residual
// is far smaller than the terms it is formed from, and plain float64 would leave only their rounding.
Matrix paired_residual(const Matrix& Sn, const Matrix& Yn, const Matrix& X, const std::vector<double>* divisor) {
    const Eigen::Index m = Sn.rows();
    const Eigen::Index n = Sn.cols();
    Matrix B(n, Yn.cols());
    std::vector<DoubleDouble> r(static_cast<std::size_t>(m));
    for (Eigen::Index c = 0; c < Yn.cols(); ++c) {
        for (Eigen::Index i = 0; i < m; ++i) r[std::size_t(i)] = {Yn(i, c), 0.0};
        subtract_products_in_pairs(r, Sn, X, c);
        if (divisor) {
            // (hi + lo) / w = q + (hi - q w + lo) / w, where hi - q w is exact by an FMA.
            for (Eigen::Index i = 0; i < m; ++i) {
                DoubleDouble& v = r[std::size_t(i)];
                const double w = (*divisor)[std::size_t(i)];
                const double q = v.hi / w;
                v.lo = (std::fma(-q, w, v.hi) + v.lo) / w;
                v.hi = q;
            }
        }
        for (Eigen::Index k = 0; k < n; ++k) {
            DoubleDouble sum;
            for (Eigen::Index i = 0; i < m; ++i) {
                sum.add_product(Sn(i, k), r[std::size_t(i)].hi);
                sum.lo += Sn(i, k) * r[std::size_t(i)].lo;
            }
            B(k, c) = sum.value();
        }
    }
    return B;
}

double largest_magnitude(const Matrix& x);

// The normal equations A X = Sn^T Wn^-1 Yn with A = Sn^T Wn^-1 Sn, where `weigh` applies Wn^-1 and
// Sn and Yn may carry power-of-two row and column scales; `project(X)` turns X into the answer S X.
// The refinement's residual Sn^T Wn^-1 (Yn - Sn X) is formed from S itself, so it also covers the
// rounding of A.
// When that check fails, `paired(X)` gives the residual carried in pairs (paired_residual), and
// the refinement goes on from X with it; with `pair_always` it is the only one used.
template <class Weigh, class Project, class Paired>
Result<Matrix> solve_and_project(const Matrix& Sn, const Matrix& A, bool symmetric, const Matrix& Yn,
                                 Weigh&& weigh, Project&& project, Paired&& paired, bool finite_input,
                                 bool pair_always = false) {
    const Matrix B = Sn.transpose() * weigh(Yn);
    auto solver = Solver::factorise(A, symmetric, "S^T W^-1 S", finite_input);
    if (!solver) return fail(std::move(solver.error()));
    Matrix X = solver->solve(B);
    Matrix x = project(X);
    if (!finite_input) return x;
    // Refinement steps from `residual_of(X)`, whose answer is formed anew from X after each step,
    // so that the rounding of a large first correction cannot stay in it, nor leave it incoherent.
    auto settle = [&](auto&& residual_of) {
        Matrix dX;
        return refine(
            x,
            [&](const Matrix&) {
                dX = solver->solve(residual_of(static_cast<const Matrix&>(X)));
                return Matrix(project(dX));
            },
            [&](const Matrix&) {
                X += dX;
                x = project(X);
            });
    };
    // An answer far smaller than its forecasts vanishes in the rounding of Yn - Sn X, which can
    // then agree with B exactly and pass a wrong answer: it is refined with the paired residual
    // alone. So is every answer of a full covariance (`pair_always`), whose plain residual applies
    // C^-1 to the whole of Yn - Sn X and keeps only what C's condition leaves of it.
    if (!pair_always && !(largest_magnitude(x) < 0x1p-8 * largest_magnitude(Yn))) {
        if (!settle([&](const Matrix& X) { return Matrix(Sn.transpose() * weigh(Matrix(Yn - Sn * X))); })) return x;
    }
    if (auto error = settle(paired)) return fail(std::move(*error));
    return x;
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

// Rescaling. The projection does not change when W is multiplied by one factor, nor when a column of S
// or a row of the aggregate system is, and it is linear in the forecasts; multiplying by a power of two
// is exact, so these rescalings leave every result that neither overflows nor underflows bit for bit
// as it was, and keep the systems of very large or very small weights, covariances, summing entries
// or forecasts within range.

// The exponent e for which 2^e brings `largest` into [1, 2); 0 for zero or a value that is not finite.
// For a subnormal `largest` e exceeds 1023, beyond any double factor, so scales travel as exponents.
int scale_exponent(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    return -std::ilogb(largest);
}

// v := v 2^e, entry by entry; one multiplication where 2^e is a double, ldexp beyond.
void scale_values(double* values, std::size_t count, int e) {
    if (e == 0) return;
    if (e >= std::numeric_limits<double>::min_exponent - 1 && e < std::numeric_limits<double>::max_exponent) {
        const double factor = std::ldexp(1.0, e);
        for (std::size_t i = 0; i < count; ++i) values[i] *= factor;
        return;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = std::ldexp(values[i], e);
}

void scale_values(Matrix& x, int e) { scale_values(x.data(), std::size_t(x.size()), e); }

// The same for a strided row.
template <class Row>
void scale_values(Row&& row, int e) {
    for (Eigen::Index j = 0; j < row.size(); ++j) row[j] = std::ldexp(row[j], e);
}

// The largest magnitude among the finite values; 0 when there is none.
double largest_magnitude(const double* values, std::size_t count) {
    double largest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double magnitude = std::fabs(values[i]);
        if (magnitude > largest && std::isfinite(magnitude)) largest = magnitude;
    }
    return largest;
}

double largest_magnitude(const Matrix& x) { return largest_magnitude(x.data(), std::size_t(x.size())); }

// floor(e / 2), also for negative e.
int half_down(int e) { return e >= 0 ? e / 2 : -((1 - e) / 2); }

// The power of two that centres the exponents of the (finite, non-zero) weights on zero, so that the
// largest and the smallest both keep a finite reciprocal that is not subnormal whenever their ratio
// allows it.
int reciprocal_exponent(const std::vector<double>& weights) {
    int low = std::numeric_limits<int>::max();
    int high = std::numeric_limits<int>::min();
    for (double w : weights) {
        low = std::min(low, std::ilogb(w));
        high = std::max(high, std::ilogb(w));
    }
    return weights.empty() ? 0 : -((low + high) / 2);
}

// The exponents that bring each column of S into [1, 2) at its largest magnitude.
std::vector<int> column_exponents(const Matrix& S) {
    std::vector<int> exponent(std::size_t(S.cols()));
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        exponent[std::size_t(j)] = scale_exponent(largest_magnitude(S.col(j).data(), std::size_t(S.rows())));
    }
    return exponent;
}

// S with column j scaled by 2^exponent[j], when any column needs it (no 0/1 summing matrix does):
// S D (D S^T W^-1 S D)^-1 D S^T is the projection of S itself.
std::optional<Matrix> columns_scaled(const Matrix& S, const std::vector<int>& exponent) {
    if (std::all_of(exponent.begin(), exponent.end(), [](int e) { return e == 0; })) return std::nullopt;
    Matrix scaled = S;
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        scale_values(scaled.col(j).data(), std::size_t(S.rows()), exponent[std::size_t(j)]);
    }
    return scaled;
}

// A summing matrix whose rows hold, for every column j, a unit row e_j (bottom series j), the other
// k rows being the aggregates C. With Ut = [I_k, -C] over (aggregate rows, bottom rows), Ut S = 0,
// and for any invertible W the reconciled forecasts S (S^T W^-1 S)^-1 S^T W^-1 Y equal
// Y - W Ut^T (Ut W Ut^T)^-1 Ut Y: a k x k system in place of the n x n one, with neither W^-1 nor a
// dense product of S. Both systems are singular together, so the rank is reported for S^T W^-1 S.
// Each aggregate row is scaled by a power of two p_a (P Ut in place of Ut, the same projection), so
// that huge or tiny entries cannot overflow the system; for 0/1 rows p_a is 1. Found with P = I;
// the method then chooses P (scale_rows).
struct Structure {
    std::vector<Eigen::Index> bottom_row;     // bottom_row[j]: the unit row of column j
    std::vector<Eigen::Index> aggregate_row;  // the other rows, in order: row a of C
    std::vector<int> largest_exponent;        // the exponent that brings row a of C into [1, 2)
    std::vector<double> row_scale;            // p_a
    SparseRows aggregates;                    // the nonzeros of P C, by row
    SparseRows by_column;                     // the nonzeros of P C, by column (rows are the columns of C)

    Eigen::Index k() const { return Eigen::Index(aggregate_row.size()); }
};

SparseRows transpose(const SparseRows& rows, Eigen::Index columns) {
    SparseRows result;
    result.start.assign(std::size_t(columns) + 1, 0);
    for (Eigen::Index c : rows.column) ++result.start[std::size_t(c) + 1];
    for (std::size_t c = 1; c < result.start.size(); ++c) result.start[c] += result.start[c - 1];
    result.column.resize(rows.column.size());
    result.value.resize(rows.value.size());
    std::vector<Eigen::Index> next(result.start.begin(), result.start.end() - 1);
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
        for (auto q = rows.start[std::size_t(r)]; q < rows.start[std::size_t(r) + 1]; ++q) {
            const auto at = std::size_t(next[std::size_t(rows.column[std::size_t(q)])]++);
            result.column[at] = r;
            result.value[at] = rows.value[std::size_t(q)];
        }
    }
    return result;
}

std::optional<Structure> find_structure(const Matrix& S) {
    auto sparse = sparse_rows(S);
    if (!sparse) return std::nullopt;
    Structure structure;
    structure.bottom_row.assign(std::size_t(S.cols()), -1);
    std::vector<bool> is_bottom(std::size_t(S.rows()), false);
    Eigen::Index claimed = 0;
    for (Eigen::Index r = 0; r < sparse->rows(); ++r) {
        const auto begin = std::size_t(sparse->start[std::size_t(r)]);
        if (sparse->start[std::size_t(r) + 1] - sparse->start[std::size_t(r)] != 1) continue;
        const auto j = std::size_t(sparse->column[begin]);
        if (sparse->value[begin] != 1.0 || structure.bottom_row[j] >= 0) continue;
        structure.bottom_row[j] = r;
        is_bottom[std::size_t(r)] = true;
        ++claimed;
    }
    if (claimed != S.cols()) return std::nullopt;

    SparseRows& c = structure.aggregates;
    c.start.push_back(0);
    for (Eigen::Index r = 0; r < sparse->rows(); ++r) {
        if (is_bottom[std::size_t(r)]) continue;
        structure.aggregate_row.push_back(r);
        const auto begin = std::size_t(sparse->start[std::size_t(r)]);
        const auto end = std::size_t(sparse->start[std::size_t(r) + 1]);
        structure.largest_exponent.push_back(
            scale_exponent(largest_magnitude(sparse->value.data() + begin, end - begin)));
        for (std::size_t q = begin; q < end; ++q) {
            c.column.push_back(sparse->column[q]);
            c.value.push_back(sparse->value[q]);
        }
        c.start.push_back(Eigen::Index(c.column.size()));
    }
    return structure;
}

// Whether values span at most kModerateSpread binary orders of magnitude (zeros aside): the inputs
// for which the structured routes may return nearly coherent forecasts unchecked. `low` and `high`
// carry the exponents found so far.
constexpr int kModerateSpread = 64;

bool moderate_spread(const double* values, std::size_t count, int low = std::numeric_limits<int>::max(),
                     int high = std::numeric_limits<int>::min()) {
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == 0.0) continue;
        low = std::min(low, std::ilogb(values[i]));
        high = std::max(high, std::ilogb(values[i]));
    }
    return high <= low || high - low <= kModerateSpread;
}

// Whether every row of C (P = I) spans a moderate range, its own 1 (exponent 0) included.
bool moderate_rows(const Structure& st) {
    for (std::size_t a = 0; a < std::size_t(st.k()); ++a) {
        const auto begin = std::size_t(st.aggregates.start[a]);
        const auto end = std::size_t(st.aggregates.start[a + 1]);
        if (!moderate_spread(st.aggregates.value.data() + begin, end - begin, 0, 0)) return false;
    }
    return true;
}

// Above this exponent p_a^2 alone would approach the top of the float64 range.
constexpr int kLargestRowExponent = 450;

// Sets P = diag(2^exponent[a]) on a structure found with P = I.
void scale_rows(Structure& st, const std::vector<int>& exponent) {
    st.row_scale.resize(exponent.size());
    for (std::size_t a = 0; a < exponent.size(); ++a) {
        st.row_scale[a] = std::ldexp(1.0, exponent[a]);
        const auto begin = std::size_t(st.aggregates.start[a]);
        const auto end = std::size_t(st.aggregates.start[a + 1]);
        scale_values(st.aggregates.value.data() + begin, end - begin, exponent[a]);
    }
    st.by_column = transpose(st.aggregates, Eigen::Index(st.bottom_row.size()));
}

// Each row's largest entry scaled into [1, 2), as far as p_a stays below 2^kLargestRowExponent: the
// row's own 1 then keeps p_a^2 w_a within range however tiny the row's entries are.
std::vector<int> largest_entry_exponents(const Structure& st) {
    std::vector<int> exponent(st.largest_exponent);
    for (int& e : exponent) e = std::min(e, kLargestRowExponent);
    return exponent;
}

// X (P Ut)^T for X with one column per series, through the nonzeros of P C: column a is aggregate
// a's scaled column minus the scaled sum of its bottom series' columns. With X the transposed
// forecasts, this is the incoherence P Ut Y held transposed, worked on all forecast columns at once.
Matrix times_ut_transposed(const Structure& st, const Matrix& x) {
    Matrix out(x.rows(), st.k());
    for (Eigen::Index a = 0; a < st.k(); ++a) {
        out.col(a) = st.row_scale[std::size_t(a)] * x.col(st.aggregate_row[std::size_t(a)]);
        for (auto q = st.aggregates.start[std::size_t(a)]; q < st.aggregates.start[std::size_t(a) + 1]; ++q) {
            out.col(a) -= st.aggregates.value[std::size_t(q)] *
                          x.col(st.bottom_row[std::size_t(st.aggregates.column[std::size_t(q)])]);
        }
    }
    return out;
}

// The sum of magnitudes of each row of P Ut.
std::vector<double> row_magnitudes(const Structure& st) {
    std::vector<double> row(std::size_t(st.k()));
    for (std::size_t a = 0; a < row.size(); ++a) {
        row[a] = std::fabs(st.row_scale[a]);
        for (auto q = st.aggregates.start[a]; q < st.aggregates.start[a + 1]; ++q) {
            row[a] += std::fabs(st.aggregates.value[std::size_t(q)]);
        }
    }
    return row;
}

// The largest incoherence of a row of P Ut X (column a of `incoherence_t`, which holds one forecast
// column per row) against that row's magnitude.
double relative_incoherence(const Matrix& incoherence_t, const std::vector<double>& row) {
    double largest = 0.0;
    if (incoherence_t.rows() == 0) return largest;
    for (Eigen::Index a = 0; a < incoherence_t.cols(); ++a) {
        largest = std::max(largest, incoherence_t.col(a).cwiseAbs().maxCoeff() / row[std::size_t(a)]);
    }
    return largest;
}

// Whether an answer is coherent to rounding: each row of its incoherence is small against the row's
// magnitude times the answer's largest value. An answer can miss this with a small refinement
// estimate when the weights of some series underflow against others in M: their share is lost.
bool coherent(const Matrix& incoherence_t, const std::vector<double>& row, double largest_answer) {
    return relative_incoherence(incoherence_t, row) <= kAcceptBelow * largest_answer;
}

// A bound of the rounding that forming x = y - correction in plain float64 leaves in each series.
// Answers formed in pairs are held to their rows with none: the systems that need pairs are those
// where a row coherent only to the rounding of a correction far larger than the answer can belong
// to a far wrong answer.
Matrix plain_slack(const Matrix& correction) {
    return (8.0 * std::numeric_limits<double>::epsilon()) * correction.cwiseAbs();
}

// Whether each row of an answer is coherent against the sum of its terms' magnitudes,
// |x_a| + sum_j |c_aj| |x_j|, computed from C itself with each row scaled at its largest term, so
// that no term overflows and only negligible ones underflow: a row whose large entries meet series
// near zero cannot hide the error of a far larger series behind its row magnitude, nor can a
// series that P scales below the float64 range drop out of its row. `slack` (held like xt, or none)
// bounds the rounding that forming x left in each series, which the row may show besides: a row can
// be coherent to no more than that, down to all zeros.
bool coherent_by_terms(const Structure& st, const Matrix& xt, const Matrix* slack = nullptr) {
    for (Eigen::Index a = 0; a < st.k(); ++a) {
        const int scale = std::ilogb(st.row_scale[std::size_t(a)]);
        const Eigen::Index own = st.aggregate_row[std::size_t(a)];
        const auto begin = std::size_t(st.aggregates.start[std::size_t(a)]);
        const auto end = std::size_t(st.aggregates.start[std::size_t(a) + 1]);
        for (Eigen::Index i = 0; i < xt.rows(); ++i) {
            auto rounding_of = [&](Eigen::Index series) { return slack ? (*slack)(i, series) : 0.0; };
            auto magnitude = [&](Eigen::Index series) { return std::fabs(xt(i, series)) + rounding_of(series); };
            // The exponent of the largest term. A non-finite series is no coherent answer.
            if (!std::isfinite(magnitude(own))) return false;
            int top = magnitude(own) != 0.0 ? std::ilogb(magnitude(own)) : std::numeric_limits<int>::min();
            for (std::size_t q = begin; q < end; ++q) {
                const double x = magnitude(st.bottom_row[std::size_t(st.aggregates.column[q])]);
                if (!std::isfinite(x)) return false;
                if (x != 0.0 && st.aggregates.value[q] != 0.0) {
                    top = std::max(top, std::ilogb(st.aggregates.value[q]) - scale + std::ilogb(x));
                }
            }
            if (top == std::numeric_limits<int>::min()) continue;  // every term is zero
            double incoherence = std::ldexp(xt(i, own), -top);
            double terms = std::fabs(incoherence);
            double rounding = std::ldexp(rounding_of(own), -top);
            for (std::size_t q = begin; q < end; ++q) {
                const double value = st.aggregates.value[q];
                const Eigen::Index series = st.bottom_row[std::size_t(st.aggregates.column[q])];
                if (magnitude(series) == 0.0 || value == 0.0) continue;
                // c = value / p as a significand in [1, 2) times 2^exponent.
                const double significand = std::fabs(std::ldexp(value, -std::ilogb(value)));
                const int exponent = std::ilogb(value) - scale - top;
                const double term = std::copysign(significand, value) * std::ldexp(xt(i, series), exponent);
                incoherence -= term;
                terms += std::fabs(term);
                rounding += significand * std::ldexp(rounding_of(series), exponent);
            }
            if (!(std::fabs(incoherence) <= kAcceptBelow * terms + rounding)) return false;
        }
    }
    return true;
}

// Below this smallest pivot ratio of M the structured routes refine in pairs (see DiagonalPlan::apply).
constexpr double kPlainPivotRatio = 0x1p-20;

// Refinement steps past refine()'s, which stops once the correction is small against the answer's
// largest value: a series far smaller than that can still be wrong against its own row.
constexpr int kRowRefinements = 3;

// The rounding of the answer's last subtraction, x = y - correction, is up to eps (|x| + |correction|)
// in each series, and reaches the answer as its projection P e, which the refinement cannot see: the
// answer stays coherent. Where P carries such an e from a bottom series far smaller than its
// forecast into an aggregate entry large enough to show it, the answer is wrong. `projected(e)`
// returns P e; the bound e = eps (|x| + |correction|) stands for the rounding.
template <class Project>
bool carried_stays_small(const Matrix& e, double largest_answer, Project&& projected) {
    const Matrix carried = projected(e);
    return carried.size() == 0 || carried.cwiseAbs().maxCoeff() <= kAcceptBelow * largest_answer;
}

template <class Project>
bool rounding_stays_small(const Matrix& x, const Matrix& correction, double largest_answer, Project&& projected) {
    const Matrix e = std::numeric_limits<double>::epsilon() * (x.cwiseAbs() + correction.cwiseAbs());
    return carried_stays_small(e, largest_answer, projected);
}

// The bound of the rounding that rounding_stays_small() assumes, for an answer formed in pairs:
// eps |x| for rounding x itself, and a few eps^2 for the pairs' own rounding of the correction.
Matrix paired_rounding(const Matrix& x, const Matrix& correction) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    return eps * x.cwiseAbs() + (8.0 * eps * eps) * correction.cwiseAbs();
}

// The aggregates ordered by how many bottom series they cover, ties by row: in a tree every node
// then comes after the nodes below it, and eliminating in this order creates no fill.
std::vector<Eigen::Index> elimination_order(const Structure& st) {
    std::vector<Eigen::Index> order(std::size_t(st.k()));
    for (std::size_t a = 0; a < order.size(); ++a) order[a] = Eigen::Index(a);
    auto count = [&](Eigen::Index a) { return st.aggregates.start[std::size_t(a) + 1] - st.aggregates.start[std::size_t(a)]; };
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index x, Eigen::Index y) { return count(x) < count(y); });
    return order;
}

// M = diag(p_a^2 d_a) + (P C) diag(d over bottoms) (P C)^T with aggregate order[t] in position t,
// as the upper triangle by columns.
detail::SparseSymmetric aggregate_system(const Structure& st, const std::vector<double>& d,
                                         const std::vector<Eigen::Index>& order) {
    const auto k = std::size_t(st.k());
    std::vector<std::size_t> position(k);
    for (std::size_t t = 0; t < k; ++t) position[std::size_t(order[t])] = t;
    // For every bottom series, the positions of the aggregates covering it (ascending) and P C's entry.
    const std::size_t n = st.bottom_row.size();
    std::vector<std::size_t> cover_start(n + 1, 0);
    std::vector<std::pair<std::size_t, double>> cover(st.by_column.column.size());
    for (std::size_t j = 0; j < n; ++j) {
        const auto begin = std::size_t(st.by_column.start[j]);
        const auto end = std::size_t(st.by_column.start[j + 1]);
        for (std::size_t q = begin; q < end; ++q) {
            cover[q] = {position[std::size_t(st.by_column.column[q])], st.by_column.value[q]};
        }
        std::sort(cover.begin() + std::ptrdiff_t(begin), cover.begin() + std::ptrdiff_t(end));
        cover_start[j + 1] = end;
    }

    detail::SparseSymmetric m;
    m.start.push_back(0);
    std::vector<double> x(k, 0.0);
    std::vector<bool> seen(k, false);
    std::vector<std::size_t> touched;
    auto add = [&](std::size_t at, double value) {
        if (!seen[at]) {
            seen[at] = true;
            touched.push_back(at);
        }
        x[at] += value;
    };
    for (std::size_t t = 0; t < k; ++t) {
        const auto a = std::size_t(order[t]);
        const double p = st.row_scale[a];
        add(t, (p * d[std::size_t(st.aggregate_row[a])]) * p);
        for (auto q = st.aggregates.start[a]; q < st.aggregates.start[a + 1]; ++q) {
            const auto j = std::size_t(st.aggregates.column[std::size_t(q)]);
            const double weighted = st.aggregates.value[std::size_t(q)] * d[std::size_t(st.bottom_row[j])];
            for (std::size_t c = cover_start[j]; c < cover_start[j + 1] && cover[c].first <= t; ++c) {
                add(cover[c].first, cover[c].second * weighted);
            }
        }
        for (std::size_t at : touched) {
            m.row.push_back(at);
            m.value.push_back(x[at]);
            x[at] = 0.0;
            seen[at] = false;
        }
        touched.clear();
        m.start.push_back(m.row.size());
    }
    return m;
}

// The dense form of aggregate_system, in the aggregates' own order.
Matrix densify(const detail::SparseSymmetric& m, const std::vector<Eigen::Index>& order) {
    const auto k = Eigen::Index(order.size());
    Matrix dense = Matrix::Zero(k, k);
    for (std::size_t t = 0; t < m.size(); ++t) {
        for (std::size_t q = m.start[t]; q < m.start[t + 1]; ++q) {
            dense(order[m.row[q]], order[t]) = m.value[q];
            dense(order[t], order[m.row[q]]) = m.value[q];
        }
    }
    return dense;
}

// P Ut x held transposed, from x in pairs (x[series * columns + column]) and summed in pairs.
Matrix incoherence_in_pairs(const Structure& st, const std::vector<DoubleDouble>& x, Eigen::Index columns) {
    Matrix out(columns, st.k());
    for (Eigen::Index a = 0; a < st.k(); ++a) {
        const double p = st.row_scale[std::size_t(a)];
        const auto own = std::size_t(st.aggregate_row[std::size_t(a)] * columns);
        for (Eigen::Index i = 0; i < columns; ++i) {
            DoubleDouble sum;
            sum.add_product(p, x[own + std::size_t(i)].hi);
            sum.lo += p * x[own + std::size_t(i)].lo;
            for (auto q = st.aggregates.start[std::size_t(a)]; q < st.aggregates.start[std::size_t(a) + 1]; ++q) {
                const double v = -st.aggregates.value[std::size_t(q)];
                const auto at = std::size_t(st.bottom_row[std::size_t(st.aggregates.column[std::size_t(q)])] * columns) + std::size_t(i);
                sum.add_product(v, x[at].hi);
                sum.lo += v * x[at].lo;
            }
            out(i, a) = sum.value();
        }
    }
    return out;
}

// The answer x = y - W Ut^T P Z of a structured route formed in pairs, and Z refined from the
// incoherence of that unrounded x, also summed in pairs: the residual then holds every part of the
// error, which plain steps lose where the correction is far larger than some series, and Z is held
// in pairs too (Zt + low), since its corrections fall below its last bit. All matrices are held
// transposed, one row per forecast column. `form(Zt, low)` forms x in pairs, leaves its rounding in
// xt and returns its incoherence; `solve(E)` returns the Z that removes incoherence E; `change(dZ)`
// the change that dZ makes to the answer; `project(e)` returns P e. The steps settle once a step is
// small against the answer and every row is coherent against its own terms; refused when they do
// not, or when the rounding of x itself, carried by P, is too large against the answer (or `floor`).
template <class Form, class SolveZ, class Change, class Project>
std::optional<Error> settle_in_pairs(const Structure& st, const std::vector<double>& row, const Matrix& forecasts,
                                     Matrix& xt, Matrix Zt, double floor, Form&& form, SolveZ&& solve,
                                     Change&& change, Project&& project) {
    Matrix low = Matrix::Zero(Zt.rows(), Zt.cols());
    for (int step = 0;; ++step) {
        const Matrix incoherence = form(Zt, low);
        const Matrix dZ = solve(incoherence);
        const double size = largest_magnitude(change(dZ));
        const double reference = largest_magnitude(xt);
        if (!std::isfinite(size)) return beyond_working_precision();
        const bool rows_settled = coherent_by_terms(st, xt);
        if (size <= kRefineAbove * reference && rows_settled) break;
        if (step == kRefinements + kRowRefinements) {
            if (size <= kAcceptBelow * reference && rows_settled) break;
            return beyond_working_precision();
        }
        for (Eigen::Index a = 0; a < Zt.cols(); ++a) {
            for (Eigen::Index i = 0; i < Zt.rows(); ++i) {
                DoubleDouble z{Zt(i, a), low(i, a)};
                z.add_product(1.0, dZ(i, a));
                Zt(i, a) = z.hi;
                low(i, a) = z.lo;
            }
        }
    }
    const Matrix incoherence = times_ut_transposed(st, xt);
    const double largest = largest_magnitude(xt);
    if (!coherent(incoherence, row, largest) || !coherent_by_terms(st, xt) ||
        !carried_stays_small(paired_rounding(xt, Matrix(forecasts - xt)), std::max(largest, floor), project)) {
        return beyond_working_precision();
    }
    return std::nullopt;
}

// The diagonal-W aggregate system of a structured summing matrix, factorised once and applied to any
// number of forecast blocks. W = diag(d): Ut W Ut^T = diag(d over aggregates) + C diag(d over bottoms)
// C^T, solved by the sparse factorisation when its fill stays small and M is positive definite,
// otherwise densely with the rank reported. The weights are first scaled by the power of two that
// brings the largest into [1, 2).
class DiagonalPlan {
public:
    static Result<DiagonalPlan> prepare(const Matrix& S, Structure structure, std::vector<double> d,
                                        bool finite_input) {
        DiagonalPlan plan;
        plan.always_check_ = !moderate_spread(d.data(), d.size()) || !moderate_rows(structure);
        auto [exponent, shared] = choose_scales(structure, d);
        plan.always_check_ = plan.always_check_ || !shared;
        scale_rows(structure, exponent);
        plan.row_magnitude_ = row_magnitudes(structure);
        plan.st_ = std::move(structure);
        plan.d_ = std::move(d);
        plan.bottoms_ = S.cols();
        const Structure& st = plan.st_;
        const Eigen::Index k = st.k();
        if (k == 0) return plan;
        double pair_work = 0.0;
        for (Eigen::Index j = 0; j < S.cols(); ++j) {
            const double count = double(st.by_column.start[std::size_t(j) + 1] - st.by_column.start[std::size_t(j)]);
            pair_work += count * count;
        }
        Matrix M;
        if (pair_work < 0.5 * double(k) * double(k) * double(S.cols())) {
            plan.order_ = elimination_order(st);
            const detail::SparseSymmetric system = aggregate_system(st, plan.d_, plan.order_);
            // A pivot that cancelled too far is left to the diagonal pivoting of the dense system.
            if (plan.cholesky_.compute(system, std::size_t(k) * std::size_t(k) / 8) &&
                plan.cholesky_.smallest_pivot_ratio() >= kSmallestPivotRatio) {
                plan.sparse_ = true;
                plan.pivot_ratio_ = plan.cholesky_.smallest_pivot_ratio();
                return plan;
            }
            M = densify(system, plan.order_);
        } else {
            Matrix c(k, S.cols());
            for (Eigen::Index a = 0; a < k; ++a) {
                c.row(a) = st.row_scale[std::size_t(a)] * S.row(st.aggregate_row[std::size_t(a)]);
            }
            Matrix cd = c;
            for (Eigen::Index j = 0; j < S.cols(); ++j) cd.col(j) *= plan.d_[std::size_t(st.bottom_row[std::size_t(j)])];
            M = Matrix::Zero(k, k);
            M.triangularView<Eigen::Lower>() = cd * c.transpose();
            for (Eigen::Index a = 0; a < k; ++a) {
                const double p = st.row_scale[std::size_t(a)];
                M(a, a) += (p * plan.d_[std::size_t(st.aggregate_row[std::size_t(a)])]) * p;
            }
            mirror_lower(M);
        }
        auto solver = Solver::factorise(M, true, "S^T W^-1 S", S.cols(), finite_input);
        if (!solver) return fail(std::move(solver.error()));
        plan.pivot_ratio_ = solver->smallest_pivot_ratio();
        plan.dense_ = std::move(*solver);
        return plan;
    }

    // The row scales P, and d rescaled in place. While the weights' spread and the aggregate entries
    // allow, all weights share the power of two that brings the largest into [1, 2) and each row of C
    // is scaled at its largest entry. Beyond that, one shared factor would push small weights below
    // the float64 range although they matter against the other terms of their rows (a trusted
    // aggregate over tiny entries of untrusted bottoms), so d stays as it is and each row gets the
    // scale that brings its diagonal entry w_a + sum_j c_aj^2 w_j of M to about 1, found from the
    // exponents of the terms alone.
    // Returns the exponents of P and whether the weights share one factor.
    static std::pair<std::vector<int>, bool> choose_scales(const Structure& st, std::vector<double>& d) {
        constexpr int kSmallestWeightExponent = -900;
        const int shared = scale_exponent(largest_magnitude(d.data(), d.size()));
        bool shared_fits = std::all_of(d.begin(), d.end(), [&](double w) {
            return std::ilogb(w) + shared >= kSmallestWeightExponent;
        });
        for (int e : st.largest_exponent) shared_fits = shared_fits && e <= kLargestRowExponent;
        if (shared_fits) {
            scale_values(d.data(), d.size(), shared);
            return {st.largest_exponent, true};
        }
        std::vector<int> exponent(std::size_t(st.k()));
        for (std::size_t a = 0; a < exponent.size(); ++a) {
            int largest = std::ilogb(d[std::size_t(st.aggregate_row[a])]);
            for (auto q = st.aggregates.start[a]; q < st.aggregates.start[a + 1]; ++q) {
                const auto j = std::size_t(st.aggregates.column[std::size_t(q)]);
                largest = std::max(largest, 2 * std::ilogb(st.aggregates.value[std::size_t(q)]) +
                                                std::ilogb(d[std::size_t(st.bottom_row[j])]));
            }
            exponent[a] = std::clamp(-half_down(largest), -1000, 1000);
        }
        return {exponent, false};
    }

    // Reconciles forecasts held transposed (column i holds series i of every forecast column), in
    // place, so that every step works on all forecast columns at once. Fails when the answer cannot
    // be refined to float64's accuracy.
    // `largest_forecast` is the largest magnitude among them.
    [[nodiscard]] std::optional<Error> apply(Matrix& rt, double largest_forecast) const {
        const Eigen::Index k = st_.k();
        if (k == 0 || rt.rows() == 0) return std::nullopt;
        const Matrix forecasts = rt;
        Matrix incoherence = times_ut_transposed(st_, rt);
        const double forecast_incoherence = relative_incoherence(incoherence, row_magnitude_);
        const Matrix Zt = solve(incoherence);
        subtract_correction(rt, Zt);
        // With weights and aggregate entries of moderate spread, nearly coherent forecasts of a
        // well-conditioned system need no check. Nearly coherent against the smaller of the
        // forecasts and the answer: an answer inflated by error must not pass, nor forecasts
        // inflated by an untrusted series.
        if (!always_check_ &&
            !needs_check(forecast_incoherence, pivot_ratio_, std::min(largest_forecast, rt.cwiseAbs().maxCoeff()))) {
            return std::nullopt;
        }
        return check(rt, forecasts, incoherence, Zt, largest_forecast);
    }

private:
    // The checked part of apply(), for answers that the fast test above does not pass: refined,
    // checked, and formed again in pairs where plain steps cannot be trusted.
    [[gnu::noinline]] std::optional<Error> check(Matrix& rt, const Matrix& forecasts, Matrix& incoherence,
                                                 const Matrix& Zt, double largest_forecast) const {
        // Weights or aggregate entries far apart make corrections far larger than some series, and
        // an ill-conditioned M carries the rounding of y minus the correction far into the answer,
        // beyond what the plain checks can estimate: those answers are refined in pairs from the start.
        if (always_check_ || pivot_ratio_ < kPlainPivotRatio) return refine_in_pairs(rt, forecasts, Zt, largest_forecast);
        const Matrix correction = correction_of(Zt);  // x - y
        // The sum of the Z of every step taken, so that x = y - W Ut^T P total.
        Matrix total = Zt;
        if (!refine_coherence(rt, incoherence, total)) {
            if (coherent(incoherence, row_magnitude_, rt.cwiseAbs().maxCoeff()) &&
                settle_rows(rt, incoherence, total, plain_slack(correction)) &&
                rounding_stays_small(rt, correction, rt.cwiseAbs().maxCoeff(),
                                     [&](const Matrix& et) { return carried(et); })) {
                return std::nullopt;
            }
        }
        // An answer that cancels most of its forecasts loses too much to the rounding of y minus
        // the correction, and one whose plain steps do not settle may need the bits they lose:
        // both are formed again in pairs.
        return refine_in_pairs(rt, forecasts, all_entries_finite(total) ? total : Zt, largest_forecast);
    }

    // rt := rt - W Ut^T P Z, Z held transposed: aggregates lose d p Z, bottom series gain d (P C)^T Z.
    void subtract_correction(Matrix& rt, const Matrix& Zt) const {
        const Structure& st = st_;
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            const Eigen::Index row = st.aggregate_row[std::size_t(a)];
            rt.col(row) -= (d_[std::size_t(row)] * st.row_scale[std::size_t(a)]) * Zt.col(a);
        }
        for (Eigen::Index j = 0; j < bottoms_; ++j) {
            const Eigen::Index row = st.bottom_row[std::size_t(j)];
            for (auto q = st.by_column.start[std::size_t(j)]; q < st.by_column.start[std::size_t(j) + 1]; ++q) {
                rt.col(row) += (d_[std::size_t(row)] * st.by_column.value[std::size_t(q)]) *
                               Zt.col(st.by_column.column[std::size_t(q)]);
            }
        }
    }

    // The change -W Ut^T P Z that Z makes to an answer, held transposed (d_ has one weight a series).
    Matrix correction_of(const Matrix& Zt) const {
        Matrix delta = Matrix::Zero(Zt.rows(), Eigen::Index(d_.size()));
        subtract_correction(delta, Zt);
        return delta;
    }

    // P e: what the answer keeps of an error e in it, held transposed (see rounding_stays_small).
    Matrix carried(const Matrix& et) const {
        Matrix projected = et;
        subtract_correction(projected, solve(times_ut_transposed(st_, et)));
        return projected;
    }

    // The refinement of an answer whose residual is its own incoherence P Ut X: the correction it
    // implies is that of reconciling the incoherence. Returns right after the incoherence of the
    // answer kept, adding the Z of the steps taken to `total`.
    [[nodiscard]] std::optional<Error> refine_coherence(Matrix& rt, Matrix& incoherence, Matrix& total) const {
        std::optional<Matrix> pending_z;
        return refine(rt, [&](const Matrix& xt) {
            // refine() asks again only after it has added the last correction.
            if (pending_z) total += *pending_z;
            incoherence = times_ut_transposed(st_, xt);
            pending_z = solve(incoherence);
            return correction_of(*pending_z);
        });
    }

    // Steps on while some row is incoherent against its own terms (coherent_by_terms); whether
    // every row then is. `incoherence` is that of rt, on entry and on return.
    // `slack`: the rounding that forming rt left in it (see coherent_by_terms).
    [[nodiscard]] bool settle_rows(Matrix& rt, Matrix& incoherence, Matrix& total, const Matrix& slack) const {
        for (int step = 0; step < kRowRefinements; ++step) {
            if (coherent_by_terms(st_, rt, &slack)) return true;
            const Matrix z = solve(incoherence);
            const Matrix delta = correction_of(z);
            if (!all_entries_finite(delta)) return false;
            rt += delta;
            total += z;
            incoherence = times_ut_transposed(st_, rt);
        }
        return coherent_by_terms(st_, rt, &slack);
    }

    // settle_in_pairs() for this plan.
    [[nodiscard]] std::optional<Error> refine_in_pairs(Matrix& rt, const Matrix& forecasts, Matrix Zt,
                                                       double largest_forecast) const {
        std::vector<DoubleDouble> x;
        auto form = [&](const Matrix& z, const Matrix& low) {
            form_in_pairs(forecasts, z, low, x, rt);
            return incoherence_in_pairs(st_, x, rt.rows());
        };
        auto change = [&](const Matrix& dZ) { return correction_of(dZ); };
        auto project = [&](const Matrix& et) { return carried(et); };
        // An answer that cancels its forecasts to their last bits and beyond (all zeros, say) is
        // judged against their rounding, eps |y|, where no weight is far from the others.
        const double floor = always_check_ ? 0.0 : std::numeric_limits<double>::epsilon() * largest_forecast;
        return settle_in_pairs(st_, row_magnitude_, forecasts, rt, std::move(Zt), floor, form,
                               [&](const Matrix& e) { return solve(e); }, change, project);
    }

    // x = y - W Ut^T P (Zt + low) in pairs, x[series * columns + column], and rt its rounding.
    void form_in_pairs(const Matrix& forecasts, const Matrix& Zt, const Matrix& low, std::vector<DoubleDouble>& x,
                       Matrix& rt) const {
        const Structure& st = st_;
        const Eigen::Index columns = forecasts.rows();
        x.assign(std::size_t(forecasts.size()), DoubleDouble{});
        for (Eigen::Index row = 0; row < forecasts.cols(); ++row) {
            for (Eigen::Index i = 0; i < columns; ++i) x[std::size_t(row * columns + i)].hi = forecasts(i, row);
        }
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            const Eigen::Index row = st.aggregate_row[std::size_t(a)];
            const double coefficient = -d_[std::size_t(row)] * st.row_scale[std::size_t(a)];
            for (Eigen::Index i = 0; i < columns; ++i) {
                DoubleDouble& sum = x[std::size_t(row * columns + i)];
                sum.add_product(-d_[std::size_t(row)], st.row_scale[std::size_t(a)], Zt(i, a));
                sum.lo += coefficient * low(i, a);
            }
        }
        for (Eigen::Index j = 0; j < bottoms_; ++j) {
            const Eigen::Index row = st.bottom_row[std::size_t(j)];
            for (auto q = st.by_column.start[std::size_t(j)]; q < st.by_column.start[std::size_t(j) + 1]; ++q) {
                const Eigen::Index a = st.by_column.column[std::size_t(q)];
                const double coefficient = d_[std::size_t(row)] * st.by_column.value[std::size_t(q)];
                for (Eigen::Index i = 0; i < columns; ++i) {
                    DoubleDouble& sum = x[std::size_t(row * columns + i)];
                    sum.add_product(d_[std::size_t(row)], st.by_column.value[std::size_t(q)], Zt(i, a));
                    sum.lo += coefficient * low(i, a);
                }
            }
        }
        rt.resize(columns, forecasts.cols());
        for (Eigen::Index row = 0; row < forecasts.cols(); ++row) {
            for (Eigen::Index i = 0; i < columns; ++i) rt(i, row) = x[std::size_t(row * columns + i)].value();
        }
    }

    // Z solves M Z = E, both held transposed.
    Matrix solve(const Matrix& Et) const {
        const Eigen::Index k = st_.k();
        if (!sparse_) return Matrix(dense_->solve(Et.transpose()).transpose());
        Matrix xt(Et.rows(), k);
        for (Eigen::Index t = 0; t < k; ++t) xt.col(t) = Et.col(order_[std::size_t(t)]);
        cholesky_.solve_transposed_in_place(xt);
        Matrix Zt(Et.rows(), k);
        for (Eigen::Index t = 0; t < k; ++t) Zt.col(order_[std::size_t(t)]) = xt.col(t);
        return Zt;
    }

    Structure st_;
    std::vector<double> d_;
    std::vector<double> row_magnitude_;  // of P Ut, by row
    bool always_check_ = false;          // refine every answer (see apply)
    double pivot_ratio_ = 0.0;           // the factorisation's smallest pivot ratio
    Eigen::Index bottoms_ = 0;
    bool sparse_ = false;
    std::vector<Eigen::Index> order_;  // position t of the sparse system holds aggregate order_[t]
    detail::SparseCholesky cholesky_;
    std::optional<Solver> dense_;
};

Result<Matrix> reconcile_structured(const Matrix& S, const Structure& st, const Matrix& Y,
                                    std::vector<double> d, bool finite_input) {
    auto plan = DiagonalPlan::prepare(S, st, std::move(d), finite_input);
    if (!plan) return fail(std::move(plan.error()));
    Matrix rt = Y.transpose();
    if (auto error = plan->apply(rt, largest_magnitude(Y))) return fail(std::move(*error));
    return Matrix(rt.transpose());
}

// x = Y - W (P Ut)^T (Zt + low)^T in pairs, x[series * columns + column], with (P Ut)^T Z and each
// series' sum of products carried in pairs; xt receives its rounding, held transposed.
void form_in_pairs(const Structure& st, const Matrix& Y, const Matrix& W, const Matrix& Zt, const Matrix& low,
                   std::vector<DoubleDouble>& x, Matrix& xt) {
    const Eigen::Index m = Y.rows();
    const Eigen::Index columns = Y.cols();
    x.assign(std::size_t(m * columns), DoubleDouble{});
    xt.resize(columns, m);
    std::vector<DoubleDouble> v(static_cast<std::size_t>(m));
    for (Eigen::Index c = 0; c < columns; ++c) {
        std::fill(v.begin(), v.end(), DoubleDouble{});
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            const double p = st.row_scale[std::size_t(a)];
            DoubleDouble& own = v[std::size_t(st.aggregate_row[std::size_t(a)])];
            own.add_product(p, Zt(c, a));
            own.lo += p * low(c, a);
            for (auto q = st.aggregates.start[std::size_t(a)]; q < st.aggregates.start[std::size_t(a) + 1]; ++q) {
                const double value = -st.aggregates.value[std::size_t(q)];
                DoubleDouble& bottom = v[std::size_t(st.bottom_row[std::size_t(st.aggregates.column[std::size_t(q)])])];
                bottom.add_product(value, Zt(c, a));
                bottom.lo += value * low(c, a);
            }
        }
        for (Eigen::Index i = 0; i < m; ++i) x[std::size_t(i * columns + c)].hi = Y(i, c);
        for (Eigen::Index l = 0; l < m; ++l) {
            const DoubleDouble& vl = v[std::size_t(l)];
            if (vl.hi == 0.0 && vl.lo == 0.0) continue;
            for (Eigen::Index i = 0; i < m; ++i) {
                DoubleDouble& sum = x[std::size_t(i * columns + c)];
                sum.add_product(W(i, l), -vl.hi);
                sum.lo -= W(i, l) * vl.lo;
            }
        }
        for (Eigen::Index i = 0; i < m; ++i) xt(c, i) = x[std::size_t(i * columns + c)].value();
    }
}

// A dense W: G = W (P Ut)^T (m x k) and P Ut G, both through the nonzeros of P C. `in_range`: W's
// entries share one power of two without leaving the float64 range.
Result<Matrix> reconcile_structured(const Matrix& S, Structure st, const Matrix& Y, const Matrix& W,
                                    bool symmetric, bool in_range, bool finite_input) {
    const Eigen::VectorXd variances = W.diagonal();
    const bool moderate = in_range && moderate_rows(st) && moderate_spread(variances.data(), std::size_t(variances.size()));
    scale_rows(st, largest_entry_exponents(st));
    const Matrix G = times_ut_transposed(st, W);
    Matrix M = times_ut_transposed(st, G.transpose()).transpose();  // P Ut G
    if (symmetric) mirror_lower(M);

    auto solver = Solver::factorise(M, symmetric, "S^T W^-1 S", S.cols(), finite_input);
    if (!solver) return fail(std::move(solver.error()));
    Matrix incoherence_t = times_ut_transposed(st, Y.transpose());
    Matrix total = solver->solve(incoherence_t.transpose());  // the sum of the Z of every step taken
    Matrix X = Y - G * total;
    if (!finite_input) return X;
    const std::vector<double> row = row_magnitudes(st);
    // As for a diagonal W: with variances and aggregate entries of moderate spread, nearly coherent
    // forecasts of a well-conditioned system need no check.
    if (moderate && !needs_check(relative_incoherence(incoherence_t, row), solver->smallest_pivot_ratio(),
                                 std::min(largest_magnitude(Y), largest_magnitude(X)))) {
        return X;
    }
    auto project = [&](const Matrix& e) {
        return Matrix(e - G * solver->solve(times_ut_transposed(st, e.transpose()).transpose()));
    };
    // As for a diagonal W: answers of systems with weights or entries far apart, or with an
    // ill-conditioned M, and answers that the plain steps cannot settle, are refined in pairs.
    auto in_pairs = [&](const Matrix& Z) -> Result<Matrix> {
        const Matrix forecasts = Y.transpose();
        Matrix xt;
        std::vector<DoubleDouble> x;
        auto form = [&](const Matrix& zt, const Matrix& low) {
            form_in_pairs(st, Y, W, zt, low, x, xt);
            return incoherence_in_pairs(st, x, Y.cols());
        };
        auto solve = [&](const Matrix& et) { return Matrix(solver->solve(et.transpose()).transpose()); };
        auto change = [&](const Matrix& zt) { return Matrix((G * zt.transpose()).transpose()); };
        auto project_t = [&](const Matrix& et) { return Matrix(project(et.transpose()).transpose()); };
        const double floor = moderate ? std::numeric_limits<double>::epsilon() * largest_magnitude(Y) : 0.0;
        if (auto error = settle_in_pairs(st, row, forecasts, xt, Z.transpose(), floor, form, solve, change, project_t)) {
            return fail(std::move(*error));
        }
        return Matrix(xt.transpose());
    };
    if (!moderate || solver->smallest_pivot_ratio() < kPlainPivotRatio) return in_pairs(total);
    const Matrix first = total;
    // Refines X, adding the Z of the steps taken to `total`.
    std::optional<Matrix> pending_z;
    auto error = refine(X, [&](const Matrix& x) {
        if (pending_z) total += *pending_z;
        incoherence_t = times_ut_transposed(st, x.transpose());
        pending_z = solver->solve(incoherence_t.transpose());
        return Matrix(-(G * *pending_z));
    });
    if (!error && coherent(incoherence_t, row, largest_magnitude(X))) {
        // As settle_rows() for a diagonal W.
        const Matrix slack = plain_slack(Matrix((Y - X).transpose()));
        bool settled = false;
        for (int step = 0; step <= kRowRefinements; ++step) {
            settled = coherent_by_terms(st, X.transpose(), &slack);
            if (settled || step == kRowRefinements) break;
            const Matrix z = solver->solve(incoherence_t.transpose());
            X -= G * z;
            total += z;
            incoherence_t = times_ut_transposed(st, X.transpose());
        }
        if (settled && all_entries_finite(X) && rounding_stays_small(X, Matrix(Y - X), largest_magnitude(X), project)) {
            return X;
        }
    }
    return in_pairs(all_entries_finite(total) ? total : first);
}

// Without bottom series the only coherent forecast is all zeros.
Matrix zeros_like(const Matrix& S, const Matrix& Y) { return Matrix::Zero(S.rows(), Y.cols()); }

// The structured form pays when there are at most as many aggregates as bottom series; it needs
// finite forecasts, since it would not spread a NaN over every series as the normal equations do.
std::optional<Structure> structure_of(const Matrix& S, bool any_k) {
    auto structure = find_structure(S);
    if (structure && !any_k && structure->k() > S.cols()) return std::nullopt;
    return structure;
}

std::optional<Structure> structure_for(const Matrix& S, const Matrix& Y, bool any_k) {
    if (!all_entries_finite(Y)) return std::nullopt;
    return structure_of(S, any_k);
}

Matrix unweighted(const Matrix& r) { return r; }

Result<Matrix> reconcile_ols(const Matrix& S, const Matrix& Y, bool finite_input) {
    if (S.cols() == 0) return zeros_like(S, Y);
    if (auto structure = structure_for(S, Y, false)) {
        return reconcile_structured(S, *structure, Y, std::vector<double>(std::size_t(S.rows()), 1.0), finite_input);
    }
    const auto scaled = columns_scaled(S, column_exponents(S));
    const Matrix& Sd = scaled ? *scaled : S;
    return solve_and_project(Sd, weighted_gram(Sd, nullptr), true, Y, unweighted,
                             [&](const Matrix& X) { return Matrix(Sd * X); },
                             [&](const Matrix& X) { return paired_residual(Sd, Y, X, nullptr); },
                             finite_input);
}

Result<Matrix> reconcile_wls(const Matrix& S, const Matrix& Y, const std::vector<double>& weights,
                             bool finite_input) {
    if (S.cols() == 0) return zeros_like(S, Y);
    if (auto structure = structure_for(S, Y, false)) {
        return reconcile_structured(S, *structure, Y, weights, finite_input);
    }
    // Rows are scaled by the reciprocal of their weight, computed once per row.
    const int e = reciprocal_exponent(weights);
    std::vector<double> divisor(weights.size());
    std::vector<double> reciprocal(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        divisor[i] = std::ldexp(weights[i], e);
        reciprocal[i] = 1.0 / divisor[i];
    }
    const auto scaled = columns_scaled(S, column_exponents(S));
    const Matrix& Sd = scaled ? *scaled : S;
    auto weigh = [&](const Matrix& r) {
        Matrix weighted = r;
        for (Eigen::Index i = 0; i < r.rows(); ++i) weighted.row(i) *= reciprocal[std::size_t(i)];
        return weighted;
    };
    return solve_and_project(Sd, weighted_gram(Sd, &reciprocal), true, Y, weigh,
                             [&](const Matrix& X) { return Matrix(Sd * X); },
                             [&](const Matrix& X) { return paired_residual(Sd, Y, X, &divisor); },
                             finite_input);
}

// The exponents q_i that bring the diagonal of C to about 1 as Q C Q, when its entries are positive
// and finite and span more than kModerateSpread binary orders: solves with C as given then keep
// too little of what the small variances say (and beyond about 900 orders no shared power of two
// keeps them all in range). None otherwise.
std::optional<std::vector<int>> equilibrating_exponents(const Matrix& C) {
    constexpr int kLargestSpread = kModerateSpread;
    std::vector<int> exponent(std::size_t(C.rows()));
    int low = std::numeric_limits<int>::max();
    int high = std::numeric_limits<int>::min();
    for (Eigen::Index i = 0; i < C.rows(); ++i) {
        if (!(C(i, i) > 0.0) || !std::isfinite(C(i, i))) return std::nullopt;
        const int e = std::ilogb(C(i, i));
        low = std::min(low, e);
        high = std::max(high, e);
        exponent[std::size_t(i)] = -half_down(e);
    }
    if (high - low <= kLargestSpread) return std::nullopt;
    return exponent;
}

bool is_diagonal(const Matrix& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (i != j && a(i, j) != 0.0) return false;
        }
    }
    return true;
}

// The paired residual of a full covariance C, from the system [C Sn; Sn^T 0] [L; X] = [Yn; 0]
// whose X solves the normal equations: with R1 = Yn - C L - Sn X and R2 = -Sn^T L carried in pairs,
// the correction dX solves A dX = Sn^T C^-1 R1 - R2, and L follows it by dL = C^-1 (R1 - Sn dX).
// Unlike Sn^T C^-1 (Yn - Sn X), this stays exact where the answer cancels most of the forecasts:
// C^-1 is applied to small residuals only.
class CovarianceResidual {
public:
    CovarianceResidual(const Matrix& Sn, const Matrix& Yn, const Matrix& C, const Solver& solver)
        : Sn_(Sn), Yn_(Yn), C_(C), solver_(solver) {}

    Matrix operator()(const Matrix& X) {
        if (!L_) {
            L_ = solver_.solve(Matrix(Yn_ - Sn_ * X));
        } else {
            *L_ += solver_.solve(Matrix(R1_ - Sn_ * Matrix(X - X_)));
        }
        X_ = X;
        const Eigen::Index m = Sn_.rows();
        R1_.resize(m, X.cols());
        Matrix R2(Sn_.cols(), X.cols());
        std::vector<DoubleDouble> sums(static_cast<std::size_t>(m));
        for (Eigen::Index c = 0; c < X.cols(); ++c) {
            for (Eigen::Index i = 0; i < m; ++i) sums[std::size_t(i)] = {Yn_(i, c), 0.0};
            subtract_products_in_pairs(sums, C_, *L_, c);
            subtract_products_in_pairs(sums, Sn_, X, c);
            for (Eigen::Index i = 0; i < m; ++i) R1_(i, c) = sums[std::size_t(i)].value();
            for (Eigen::Index k = 0; k < Sn_.cols(); ++k) {
                DoubleDouble sum;
                for (Eigen::Index i = 0; i < m; ++i) sum.add_product(Sn_(i, k), -(*L_)(i, c));
                R2(k, c) = sum.value();
            }
        }
        return Matrix(Sn_.transpose() * solver_.solve(R1_) - R2);
    }

private:
    const Matrix& Sn_;
    const Matrix& Yn_;
    const Matrix& C_;
    const Solver& solver_;
    std::optional<Matrix> L_;
    Matrix X_;   // the X of the last call
    Matrix R1_;  // its R1
};

// Q C Q for Q = diag(2^q).
Matrix equilibrated_covariance(const Matrix& covariance, const std::vector<int>& q) {
    Matrix C = covariance;
    for (Eigen::Index j = 0; j < C.cols(); ++j) {
        for (Eigen::Index i = 0; i < C.rows(); ++i) C(i, j) = std::ldexp(C(i, j), q[std::size_t(i)] + q[std::size_t(j)]);
    }
    return C;
}

// W = Q^-1 C' Q^-1 with C' = Q C Q: the projection of S under W equals Q^-1 times that of QS under C',
// applied to QY, so the normal equations are formed from QS (columns rescaled), C' and QY, and the
// answer is S X with X unscaled.
Result<Matrix> reconcile_mint_equilibrated(const Matrix& S, const Matrix& Y, const Matrix& covariance,
                                           const std::vector<int>& q, bool finite_input) {
    const Eigen::Index m = S.rows();
    const Matrix C = equilibrated_covariance(covariance, q);
    const bool symmetric = is_symmetric(C);
    auto solver = Solver::factorise(C, symmetric, "covariance", finite_input);
    if (!solver) return fail(std::move(solver.error()));
    if (S.cols() == 0) return zeros_like(S, Y);
    Matrix QY = Y;
    for (Eigen::Index i = 0; i < m; ++i) scale_values(QY.row(i), q[std::size_t(i)]);
    // Q S D in one step from the exponents, so that no entry underflows on the way: a small entry
    // of S can meet a large forecast.
    std::vector<int> column(std::size_t(S.cols()), 0);
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        int largest = std::numeric_limits<int>::min();
        for (Eigen::Index i = 0; i < m; ++i) {
            if (S(i, j) != 0.0) largest = std::max(largest, std::ilogb(S(i, j)) + q[std::size_t(i)]);
        }
        if (largest != std::numeric_limits<int>::min()) column[std::size_t(j)] = -largest;
    }
    Matrix QS = S;
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        for (Eigen::Index i = 0; i < m; ++i) QS(i, j) = std::ldexp(S(i, j), q[std::size_t(i)] + column[std::size_t(j)]);
    }
    const Matrix SW = solver->solve(QS);
    Matrix A = gram(QS, SW);
    if (symmetric) mirror_lower(A);
    auto project = [&](const Matrix& X) {
        Matrix unscaled = X;
        for (Eigen::Index j = 0; j < X.rows(); ++j) scale_values(unscaled.row(j), column[std::size_t(j)]);
        return Matrix(S * unscaled);
    };
    return solve_and_project(QS, A, symmetric, QY,
                             [&](const Matrix& r) { return solver->solve(r); }, project,
                             CovarianceResidual(QS, QY, C, *solver), finite_input, true);
}

Result<Matrix> reconcile_mint(const Matrix& S, const Matrix& Y, Matrix& covariance, bool finite_input) {
    if (covariance.size() == 0) return zeros_like(S, Y);  // no series at all
    // Judged before the shared factor, which could push the small variances out of range.
    if (auto q = equilibrating_exponents(covariance)) {
        // A diagonal covariance is WLS with its variances as weights, a route that keeps every
        // weight however far apart they lie (equilibrating them can leave too few bits for checks).
        if (is_diagonal(covariance)) {
            return reconcile_wls(S, Y, std::vector<double>(covariance.diagonal().begin(), covariance.diagonal().end()),
                                 finite_input);
        }
        // The structured route takes W as it is, and refuses an answer that the spread of W leaves
        // incoherent; the covariance's regularity is judged on its equilibrated form.
        if (auto structure = S.cols() > 0 ? structure_for(S, Y, true) : std::nullopt) {
            const Matrix equilibrated = equilibrated_covariance(covariance, *q);
            const bool symmetric = is_symmetric(equilibrated);
            if (!(symmetric && detail::positive_definite(equilibrated))) {
                auto solver = Solver::factorise(equilibrated, symmetric, "covariance", finite_input);
                if (!solver) return fail(std::move(solver.error()));
            }
            return reconcile_structured(S, std::move(*structure), Y, covariance, symmetric, false, finite_input);
        }
        return reconcile_mint_equilibrated(S, Y, covariance, *q, finite_input);
    }
    scale_values(covariance, scale_exponent(largest_magnitude(covariance)));
    const bool symmetric = is_symmetric(covariance);
    if (S.cols() > 0 && all_entries_finite(covariance)) {
        if (auto structure = structure_for(S, Y, true)) {
            // Here only the covariance's regularity matters: an unpivoted factorisation shows a
            // positive definite one regular; any other is judged by the full factorisation.
            if (!(symmetric && detail::positive_definite(covariance))) {
                auto solver = Solver::factorise(covariance, symmetric, "covariance", finite_input);
                if (!solver) return fail(std::move(solver.error()));
            }
            return reconcile_structured(S, std::move(*structure), Y, covariance, symmetric, true, finite_input);
        }
    }
    auto solver = Solver::factorise(covariance, symmetric, "covariance", finite_input);
    if (!solver) return fail(std::move(solver.error()));
    if (S.cols() == 0) return zeros_like(S, Y);
    const auto scaled = columns_scaled(S, column_exponents(S));
    const Matrix& Sd = scaled ? *scaled : S;
    const Matrix SW = solver->solve(Sd);
    Matrix A = gram(Sd, SW);
    // With a symmetric covariance S^T C^-1 S is symmetric too; rounding alone makes it otherwise.
    if (symmetric) mirror_lower(A);
    return solve_and_project(Sd, A, symmetric, Y,
                             [&](const Matrix& r) { return solver->solve(r); },
                             [&](const Matrix& X) { return Matrix(Sd * X); },
                             CovarianceResidual(Sd, Y, covariance, *solver), finite_input, true);
}

// Forecasts are linear in the answer, so they may be rescaled by a power of two: forecasts so small
// that the work would touch subnormal numbers are brought to about 1 at once, and forecasts whose
// answer overflowed are tried again brought to about 2^400. `solve(Y)` reconciles a (scaled) Y.
// Finite input must give a finite answer: a system too nearly singular for float64 is reported.
template <class Forecasts, class Solve>
Result<Matrix> with_scaled_forecasts(const Forecasts& Y, bool finite_input, Solve&& solve) {
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::max();
    for (Eigen::Index j = 0; j < Y.cols(); ++j) {
        for (Eigen::Index i = 0; i < Y.rows(); ++i) {
            const double magnitude = std::fabs(Y(i, j));
            if (magnitude > largest && std::isfinite(magnitude)) largest = magnitude;
            if (magnitude > 0.0 && magnitude < smallest) smallest = magnitude;
        }
    }
    // `solve(Y, largest)` reconciles a (scaled) Y whose largest magnitude is `largest`.
    auto attempt = [&](int e) -> Result<Matrix> {
        if (e == 0) return solve(Y, largest);
        Matrix scaled = Y;
        scale_values(scaled, e);
        auto result = solve(scaled, std::ldexp(largest, e));
        if (result) scale_values(*result, -e);
        return result;
    };
    const int up = largest > 0.0 && largest < 0x1p-500 ? scale_exponent(largest) : 0;
    auto result = attempt(up);
    if (!finite_input || !result || all_entries_finite(*result)) return result;
    // Brought down only as far as the products need, and only when no forecast then leaves the
    // normal range: a small forecast can matter as much as a large one (a trusted series).
    const int down = scale_exponent(largest) + 400;
    if (largest >= 0x1p400 && std::ilogb(smallest) + down >= std::numeric_limits<double>::min_exponent - 1) {
        auto retry = attempt(down);
        if (!retry || all_entries_finite(*retry)) return retry;
        return fail(Error(Other{"singular matrix: the reconciled forecasts have entries beyond the float64 range"}));
    }
    return fail(beyond_working_precision());
}

bool all_finite(const ReconciliationMethod& method) {
    if (const auto* wls = std::get_if<Wls>(&method)) {
        return std::all_of(wls->weights.begin(), wls->weights.end(), [](double w) { return std::isfinite(w); });
    }
    if (const auto* mint = std::get_if<MinT>(&method)) return all_entries_finite(mint->covariance);
    return true;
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

void write_simple_star_rows(std::uint64_t n_leaves, double* rows) {
    const auto n = std::size_t(n_leaves);
    std::fill(rows, rows + n, 1.0);
    for (std::size_t j = 0; j < n; ++j) rows[(1 + j) * n + j] = 1.0;
}

Result<Matrix> reconcile(const Matrix& S, const Matrix& Y, ReconciliationMethod method) {
    if (auto error = check_shapes(S, Y, method)) return fail(std::move(*error));
    const bool finite_input = all_entries_finite(S) && all_entries_finite(Y) && all_finite(method);
    struct Dispatch {
        const Matrix& S;
        const Matrix& Y;
        bool finite_input;
        Result<Matrix> operator()(const Ols&) const { return reconcile_ols(S, Y, finite_input); }
        Result<Matrix> operator()(const Wls& wls) const {
            if (auto error = check_weights(wls.weights)) return fail(std::move(*error));
            return reconcile_wls(S, Y, wls.weights, finite_input);
        }
        Result<Matrix> operator()(MinT& mint) const {
            return reconcile_mint(S, Y, mint.covariance, finite_input);
        }
    };
    return with_scaled_forecasts(Y, finite_input, [&](const Matrix& scaled, double) {
        return std::visit(Dispatch{S, scaled, finite_input}, method);
    });
}

BlockReconciler::BlockReconciler(const Matrix& S, const ReconciliationMethod& method) : S_(S), method_(method) {
    // OLS and WLS of a structured summing matrix share one analysis and factorisation, under the
    // conditions in which reconcile() takes the same route; anything else reconciles each block anew.
    const auto* wls = std::get_if<Wls>(&method);
    if (std::holds_alternative<MinT>(method) || S.cols() == 0) return;
    if (wls && (wls->weights.size() != std::size_t(S.rows()) || check_weights(wls->weights))) return;
    auto structure = structure_of(S, false);
    if (!structure) return;
    std::vector<double> d = wls ? wls->weights : std::vector<double>(std::size_t(S.rows()), 1.0);
    auto plan = DiagonalPlan::prepare(S, std::move(*structure), std::move(d), true);
    auto shared = std::make_shared<const Result<DiagonalPlan>>(std::move(plan));
    const Eigen::Index m = S.rows();
    prepared_ = [shared, m](const Eigen::Ref<const Matrix>& Yt) -> std::optional<Result<Matrix>> {
        // Forecasts that reconcile() would not send this way (wrong length, not finite) go there.
        if (Yt.cols() != m || !all_entries_finite(Yt)) return std::nullopt;
        if (!*shared) return Result<Matrix>(fail(shared->error()));
        return with_scaled_forecasts(Yt, true, [&](const auto& yt, double largest) -> Result<Matrix> {
            Matrix rt = yt;
            if (auto error = (*shared)->apply(rt, largest)) return fail(std::move(*error));
            return rt;
        });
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
