// Cholesky factorisation M = L D L^T (L unit lower) of a sparse symmetric positive definite matrix in the order given,
// for the aggregate systems of hierarchies: a tree's system, ordered children before parents,
// factorises with no fill at all.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

namespace morva::detail {

// The upper triangle of a symmetric n x n matrix by columns: column k holds the entries (i, k) with
// i <= k, the diagonal included, in any order and without duplicates.
struct SparseSymmetric {
    std::vector<std::size_t> start;  // column k's entries are [start[k], start[k + 1])
    std::vector<std::size_t> row;
    std::vector<double> value;

    std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
};

class SparseCholesky {
public:
    // Factorises M without reordering. Fails when a pivot is not a positive normal number (M is not
    // positive definite, or too nearly singular to tell) or when L would hold more than `max_entries`
    // entries below its diagonal; the caller then turns to a dense factorisation.
    [[nodiscard]] bool compute(const SparseSymmetric& m, std::size_t max_entries);

    // x := M^-1 x for one right-hand side of n values.
    void solve_in_place(double* x) const;
    // The same for many right-hand sides at once, held transposed: column i of `xt` holds unknown i
    // of every right-hand side. Each right-hand side gets exactly the operations of the one above.
    void solve_transposed_in_place(Eigen::MatrixXd& xt) const;
    // The smallest ratio of a pivot to the diagonal entry of M it came from: how much of that entry
    // cancelled. Near 2^-52 the pivot is rounding noise.
    double smallest_pivot_ratio() const { return smallest_pivot_ratio_; }
    // Whether the last compute() failed on a pivot (rather than on the fill).
    bool failed_on_pivot() const { return failed_on_pivot_; }

private:
    void index_by_row();

    std::vector<double> diagonal_;
    std::vector<std::size_t> start_;  // column i of L below the diagonal: [start_[i], start_[i + 1])
    std::vector<std::size_t> row_;
    std::vector<double> value_;
    // The same entries by row, columns ascending: the forward solve of many right-hand sides gathers
    // a row's terms in the order in which a single solve pushes them.
    std::vector<std::size_t> by_row_start_;
    std::vector<std::size_t> by_row_column_;
    std::vector<double> by_row_value_;
    double smallest_pivot_ratio_ = 1.0;
    bool failed_on_pivot_ = false;
};

}  // namespace morva::detail
