#include "morva/src/reconciliation.h"

#include <algorithm>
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
            a.bottomRightCorner(rest, rest).triangularView<Eigen::Lower>() -=
                a.block(k0 + kb, k0, rest, kb) * unscaled.block(k0 + kb, 0, rest, kb).transpose();
        }
    }
    l_ = std::move(a);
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

// A factorised square system: the pivoted Cholesky when the matrix is symmetric positive definite,
// otherwise LU with full pivoting.
class Solver {
public:
    static Result<Solver> factorise(const Matrix& a, bool symmetric, std::string_view what) {
        return factorise(a, symmetric, what, a.rows());
    }

    static Result<Solver> factorise(const Matrix& a, bool symmetric, std::string_view what,
                                    Eigen::Index order) {
        Solver solver;
        const bool finite = a.allFinite();
        if (symmetric && finite && solver.cholesky_.compute(a)) {
            solver.use_cholesky_ = true;
            return solver;
        }
        solver.lu_.compute(a);
        // Rank means nothing for a matrix holding NaN or infinities: those values flow through.
        if (finite) {
            if (auto error = singular(solver.lu_, what, order)) return fail(std::move(*error));
        }
        return solver;
    }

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

bool is_symmetric(const Matrix& a) {
    if (a.rows() != a.cols()) return false;
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = j + 1; i < a.rows(); ++i) {
            if (!(a(i, j) == a(j, i))) return false;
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
    if (!S.allFinite()) return std::nullopt;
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
        sparse && 8.0 * double(sparse->value.size()) < double(S.rows()) * double(n) && SW.allFinite()) {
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

// X solves A X = S^T YW; returns S X.
Result<Matrix> solve_and_project(const Matrix& S, const Matrix& A, bool symmetric, const Matrix& YW) {
    const Matrix B = S.transpose() * YW;
    auto solver = Solver::factorise(A, symmetric, "S^T W^-1 S");
    if (!solver) return fail(std::move(solver.error()));
    const Matrix X = solver->solve(B);
    return Matrix(S * X);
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

// A summing matrix whose rows hold, for every column j, a unit row e_j (bottom series j), the other
// k rows being the aggregates C. With Ut = [I_k, -C] over (aggregate rows, bottom rows), Ut S = 0,
// and for any invertible W the reconciled forecasts S (S^T W^-1 S)^-1 S^T W^-1 Y equal
// Y - W Ut^T (Ut W Ut^T)^-1 Ut Y: a k x k system in place of the n x n one, with neither W^-1 nor a
// dense product of S. Both systems are singular together, so the rank is reported for S^T W^-1 S.
struct Structure {
    std::vector<Eigen::Index> bottom_row;     // bottom_row[j]: the unit row of column j
    std::vector<Eigen::Index> aggregate_row;  // the other rows, in order: row a of C
    SparseRows aggregates;                    // the nonzeros of C, by row
    SparseRows by_column;                     // the nonzeros of C, by column (rows are the columns of C)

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
        for (auto q = sparse->start[std::size_t(r)]; q < sparse->start[std::size_t(r) + 1]; ++q) {
            c.column.push_back(sparse->column[std::size_t(q)]);
            c.value.push_back(sparse->value[std::size_t(q)]);
        }
        c.start.push_back(Eigen::Index(c.column.size()));
    }
    structure.by_column = transpose(c, S.cols());
    return structure;
}

// Ut Y: each aggregate's forecast minus the sum of its bottom series' forecasts.
Matrix incoherence(const Structure& st, const Matrix& Y) {
    Matrix e(st.k(), Y.cols());
    for (Eigen::Index a = 0; a < st.k(); ++a) {
        e.row(a) = Y.row(st.aggregate_row[std::size_t(a)]);
        for (auto q = st.aggregates.start[std::size_t(a)]; q < st.aggregates.start[std::size_t(a) + 1]; ++q) {
            e.row(a) -= st.aggregates.value[std::size_t(q)] *
                        Y.row(st.bottom_row[std::size_t(st.aggregates.column[std::size_t(q)])]);
        }
    }
    return e;
}

// W = diag(d): Ut W Ut^T = diag(d over aggregates) + C diag(d over bottoms) C^T.
Result<Matrix> reconcile_structured(const Matrix& S, const Structure& st, const Matrix& Y,
                                    const std::vector<double>& d) {
    const Eigen::Index k = st.k();
    Matrix M = Matrix::Zero(k, k);
    double pair_work = 0.0;
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        const double count = double(st.by_column.start[std::size_t(j) + 1] - st.by_column.start[std::size_t(j)]);
        pair_work += count * count;
    }
    if (pair_work < 0.5 * double(k) * double(k) * double(S.cols())) {
        for (Eigen::Index j = 0; j < S.cols(); ++j) {
            const auto begin = std::size_t(st.by_column.start[std::size_t(j)]);
            const auto end = std::size_t(st.by_column.start[std::size_t(j) + 1]);
            const double dj = d[std::size_t(st.bottom_row[std::size_t(j)])];
            for (std::size_t q = begin; q < end; ++q) {
                const double weighted = st.by_column.value[q] * dj;
                double* column = &M(0, st.by_column.column[q]);
                for (std::size_t p = q; p < end; ++p) column[st.by_column.column[p]] += st.by_column.value[p] * weighted;
            }
        }
    } else if (k > 0) {  // without aggregates M is empty, and Eigen's product would read a null first coefficient
        Matrix c(k, S.cols());
        for (Eigen::Index a = 0; a < k; ++a) c.row(a) = S.row(st.aggregate_row[std::size_t(a)]);
        Matrix cd = c;
        for (Eigen::Index j = 0; j < S.cols(); ++j) cd.col(j) *= d[std::size_t(st.bottom_row[std::size_t(j)])];
        M.triangularView<Eigen::Lower>() = cd * c.transpose();
    }
    for (Eigen::Index a = 0; a < k; ++a) M(a, a) += d[std::size_t(st.aggregate_row[std::size_t(a)])];
    mirror_lower(M);

    auto solver = Solver::factorise(M, true, "S^T W^-1 S", S.cols());
    if (!solver) return fail(std::move(solver.error()));
    const Matrix Z = solver->solve(incoherence(st, Y));

    // Y - W Ut^T Z: aggregates lose d Z, bottom series gain d (C^T Z).
    Matrix result = Y;
    for (Eigen::Index a = 0; a < k; ++a) {
        const Eigen::Index row = st.aggregate_row[std::size_t(a)];
        result.row(row) -= d[std::size_t(row)] * Z.row(a);
    }
    for (Eigen::Index j = 0; j < S.cols(); ++j) {
        const Eigen::Index row = st.bottom_row[std::size_t(j)];
        for (auto q = st.by_column.start[std::size_t(j)]; q < st.by_column.start[std::size_t(j) + 1]; ++q) {
            result.row(row) += (d[std::size_t(row)] * st.by_column.value[std::size_t(q)]) *
                               Z.row(st.by_column.column[std::size_t(q)]);
        }
    }
    return result;
}

// A dense W: G = W Ut^T (m x k) and Ut G, both through the nonzeros of C.
Result<Matrix> reconcile_structured(const Matrix& S, const Structure& st, const Matrix& Y, const Matrix& W,
                                    bool symmetric) {
    const Eigen::Index k = st.k();
    auto times_ut_transposed = [&](const Matrix& x) {  // x Ut^T, for x with one column per series
        Matrix out(x.rows(), k);
        for (Eigen::Index a = 0; a < k; ++a) {
            out.col(a) = x.col(st.aggregate_row[std::size_t(a)]);
            for (auto q = st.aggregates.start[std::size_t(a)]; q < st.aggregates.start[std::size_t(a) + 1]; ++q) {
                out.col(a) -= st.aggregates.value[std::size_t(q)] *
                              x.col(st.bottom_row[std::size_t(st.aggregates.column[std::size_t(q)])]);
            }
        }
        return out;
    };
    const Matrix G = times_ut_transposed(W);
    const Matrix Gt = G.transpose();
    Matrix M = times_ut_transposed(Gt).transpose();  // Ut G
    if (symmetric) mirror_lower(M);

    auto solver = Solver::factorise(M, symmetric, "S^T W^-1 S", S.cols());
    if (!solver) return fail(std::move(solver.error()));
    const Matrix Z = solver->solve(incoherence(st, Y));
    return Matrix(Y - G * Z);
}

// Without bottom series the only coherent forecast is all zeros.
Matrix zeros_like(const Matrix& S, const Matrix& Y) { return Matrix::Zero(S.rows(), Y.cols()); }

// The structured form pays when there are at most as many aggregates as bottom series; it needs
// finite forecasts, since it would not spread a NaN over every series as the normal equations do.
std::optional<Structure> structure_for(const Matrix& S, const Matrix& Y, bool any_k) {
    if (!Y.allFinite()) return std::nullopt;
    auto structure = find_structure(S);
    if (structure && !any_k && structure->k() > S.cols()) return std::nullopt;
    return structure;
}

Result<Matrix> reconcile_ols(const Matrix& S, const Matrix& Y) {
    if (S.cols() == 0) return zeros_like(S, Y);
    if (auto structure = structure_for(S, Y, false)) {
        return reconcile_structured(S, *structure, Y, std::vector<double>(std::size_t(S.rows()), 1.0));
    }
    return solve_and_project(S, weighted_gram(S, nullptr), true, Y);
}

Result<Matrix> reconcile_wls(const Matrix& S, const Matrix& Y, const std::vector<double>& weights) {
    // Rows are scaled by the reciprocal of their weight, computed once per row.
    std::vector<double> reciprocal(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) reciprocal[i] = 1.0 / weights[i];
    if (S.cols() == 0) return zeros_like(S, Y);
    if (auto structure = structure_for(S, Y, false)) return reconcile_structured(S, *structure, Y, weights);
    Matrix YW = Y;
    for (Eigen::Index i = 0; i < Y.rows(); ++i) YW.row(i) *= reciprocal[std::size_t(i)];
    return solve_and_project(S, weighted_gram(S, &reciprocal), true, YW);
}

Result<Matrix> reconcile_mint(const Matrix& S, const Matrix& Y, const Matrix& covariance) {
    if (covariance.size() == 0) return zeros_like(S, Y);  // no series at all
    const bool symmetric = is_symmetric(covariance);
    auto solver = Solver::factorise(covariance, symmetric, "covariance");
    if (!solver) return fail(std::move(solver.error()));
    if (S.cols() == 0) return zeros_like(S, Y);
    if (covariance.allFinite()) {
        if (auto structure = structure_for(S, Y, true)) {
            return reconcile_structured(S, *structure, Y, covariance, symmetric);
        }
    }
    const Matrix SW = solver->solve(S);
    const Matrix YW = solver->solve(Y);
    Matrix A = gram(S, SW);
    // With a symmetric covariance S^T C^-1 S is symmetric too; rounding alone makes it otherwise.
    if (symmetric) mirror_lower(A);
    return solve_and_project(S, A, symmetric, YW);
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
