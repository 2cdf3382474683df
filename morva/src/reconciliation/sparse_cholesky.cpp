#include "morva/src/reconciliation/sparse_cholesky.h"

#include <cmath>
#include <limits>

#include "morva/src/reconciliation/refinement_kernels.h"

namespace morva::detail {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The elimination tree: parent[k] is the first row below k in column k of L.
std::vector<std::size_t> elimination_tree(const SparseSymmetric& m) {
    const std::size_t n = m.size();
    std::vector<std::size_t> parent(n, kNone), ancestor(n, kNone);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t q = m.start[k]; q < m.start[k + 1]; ++q) {
            // Climb from row i towards the root, compressing the path to k.
            for (std::size_t i = m.row[q]; i != kNone && i < k;) {
                const std::size_t next = ancestor[i];
                ancestor[i] = k;
                if (next == kNone) parent[i] = k;
                i = next;
            }
        }
    }
    return parent;
}

// The pattern of row k of L: the etree paths from the rows of column k of M up to k, left in
// stack[top..n) in topological order; top is returned. `mark` must not hold k on entry.
std::size_t row_pattern(const SparseSymmetric& m, std::size_t k, const std::vector<std::size_t>& parent,
                        std::vector<std::size_t>& mark, std::vector<std::size_t>& stack, std::vector<std::size_t>& path) {
    std::size_t top = m.size();
    mark[k] = k;
    for (std::size_t q = m.start[k]; q < m.start[k + 1]; ++q) {
        std::size_t length = 0;
        for (std::size_t i = m.row[q]; mark[i] != k; i = parent[i]) {
            path[length++] = i;
            mark[i] = k;
        }
        while (length > 0) stack[--top] = path[--length];
    }
    return top;
}

}  // namespace

bool SparseCholesky::compute(const SparseSymmetric& m, std::size_t max_entries) {
    const std::size_t n = m.size();
    const std::vector<std::size_t> parent = elimination_tree(m);
    std::vector<std::size_t> mark(n, kNone), stack(n), path(n);
    // The patterns of the rows of L first, so that its columns are laid out once: rows [0, rows) are
    // factorised, all of them unless L would hold more than `max_entries` entries below its diagonal.
    std::vector<std::size_t> pattern_start{0};
    std::vector<std::size_t> pattern;
    std::vector<std::size_t> column_count(n, 0);
    std::size_t rows = n;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t top = row_pattern(m, k, parent, mark, stack, path);
        if (pattern.size() + (n - top) > max_entries) {
            rows = k;
            break;
        }
        for (std::size_t t = top; t < n; ++t) ++column_count[stack[t]];
        pattern.insert(pattern.end(), stack.begin() + std::ptrdiff_t(top), stack.end());
        pattern_start.push_back(pattern.size());
    }
    start_.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) start_[i + 1] = start_[i] + column_count[i];
    row_.resize(start_[n]);
    value_.resize(start_[n]);
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    // Row k of L by a sparse triangular solve along its pattern: L D l = m_k with L unit lower, that
    // is w = L^-1 m_k, then l = D^-1 w. No square roots, so a system of small integers factorises
    // exactly. Columns of L grow one row at a time.
    diagonal_.assign(n, 0.0);
    std::vector<double> x(n, 0.0);
    smallest_pivot_ratio_ = 1.0;
    failed_on_pivot_ = false;
    for (std::size_t k = 0; k < rows; ++k) {
        double d = 0.0;
        double original = 0.0;
        for (std::size_t q = m.start[k]; q < m.start[k + 1]; ++q) {
            if (m.row[q] == k) {
                d = m.value[q];
                original = d;
            } else {
                x[m.row[q]] = m.value[q];
            }
        }
        for (std::size_t t = pattern_start[k]; t < pattern_start[k + 1]; ++t) {
            const std::size_t i = pattern[t];
            const double w = x[i];
            x[i] = 0.0;
            for (std::size_t q = start_[i]; q < next[i]; ++q) x[row_[q]] -= value_[q] * w;
            const double lki = w / diagonal_[i];
            d -= lki * w;
            row_[next[i]] = k;
            value_[next[i]] = lki;
            ++next[i];
        }
        if (!(d >= std::numeric_limits<double>::min()) || !std::isfinite(d)) {
            failed_on_pivot_ = true;
            return false;
        }
        smallest_pivot_ratio_ = std::min(smallest_pivot_ratio_, d / original);
        diagonal_[k] = d;
    }
    if (rows != n) return false;
    index_by_row();
    return true;
}

void SparseCholesky::index_by_row() {
    const std::size_t n = diagonal_.size();
    by_row_start_.assign(n + 1, 0);
    for (std::size_t r : row_) ++by_row_start_[r + 1];
    for (std::size_t i = 0; i < n; ++i) by_row_start_[i + 1] += by_row_start_[i];
    by_row_column_.resize(row_.size());
    by_row_value_.resize(row_.size());
    std::vector<std::size_t> next(by_row_start_.begin(), by_row_start_.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t q = start_[j]; q < start_[j + 1]; ++q) {
            const std::size_t at = next[row_[q]]++;
            by_row_column_[at] = j;
            by_row_value_[at] = value_[q];
        }
    }
}

void SparseCholesky::solve_in_place(double* x) const {
    const std::size_t n = diagonal_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = x[i];
        for (std::size_t q = start_[i]; q < start_[i + 1]; ++q) x[row_[q]] -= value_[q] * xi;
    }
    for (std::size_t i = 0; i < n; ++i) x[i] /= diagonal_[i];
    for (std::size_t i = n; i-- > 0;) {
        double xi = x[i];
        for (std::size_t q = start_[i]; q < start_[i + 1]; ++q) xi -= value_[q] * x[row_[q]];
        x[i] = xi;
    }
}

void SparseCholesky::solve_transposed_in_place(Eigen::MatrixXd& xt) const {
    // Row t of a block held by row is column t of xt.
    const reconciliation::detail::FactorLayout factor{std::ptrdiff_t(diagonal_.size()), start_.data(), row_.data(),
                                                      value_.data(), by_row_start_.data(), by_row_column_.data(),
                                                      by_row_value_.data(), diagonal_.data()};
    reconciliation::detail::refinement_kernels().solve_factor(factor, xt.data(), xt.rows());
}

}  // namespace morva::detail
