// The aggregate route: a summing matrix with a unit row for every bottom series, the other k rows
// being the aggregates C. With Ut = [I_k, -C] over (aggregate rows, bottom rows), Ut S = 0, and the
// forecasts split as y = S x + W Ut^T Z: a k x k system M Z = Ut y with M = Ut W Ut^T in place of
// the n x n normal equations, and never W^-1. The answer is S x, coherent by construction.
#pragma once

#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "morva/src/error.h"
#include "morva/src/reconciliation/factorisation.h"
#include "morva/src/reconciliation/sparse_cholesky.h"
#include "morva/src/reconciliation/weighting.h"

namespace morva::reconciliation::detail {

using Matrix = Eigen::MatrixXd;

// The rows of S: unit rows by bottom series, and the aggregates with their entries, each row scaled
// by a power of two p_a (P Ut in place of Ut: the same projection) so that M's diagonal is near 1.
struct Structure {
    std::vector<Eigen::Index> bottom_row;     // bottom_row[j]: the unit row of column j
    std::vector<Eigen::Index> aggregate_row;  // the other rows, in order: row a of C
    std::vector<std::size_t> start;           // row a of C: entries [start[a], start[a + 1])
    std::vector<Eigen::Index> column;
    std::vector<double> value;                // c_aj as given
    std::vector<double> scaled;               // p_a c_aj
    std::vector<double> row_scale;            // p_a
    std::vector<std::size_t> column_start;    // the entries of C by column: [column_start[j], ...)
    std::vector<Eigen::Index> column_row;     // their aggregate a
    std::vector<double> column_scaled;        // their p_a c_aj

    Eigen::Index k() const { return Eigen::Index(aggregate_row.size()); }
    Eigen::Index n() const { return Eigen::Index(bottom_row.size()); }
};

// What one pass over S shows: whether every entry is finite, and the structure of S when it has a
// unit row for every column and every entry is finite.
struct SummingScan {
    bool finite = true;
    std::optional<Structure> structure;
};
[[nodiscard]] SummingScan scan_summing_matrix(const Matrix& S);

// The structure alone.
[[nodiscard]] inline std::optional<Structure> find_structure(const Matrix& S) {
    return scan_summing_matrix(S).structure;
}

// The aggregate system of one S and W, factorised once and applied to any number of forecasts.
class AggregatePlan {
public:
    // None when the scaling cannot keep every entry exactly (the dense route then takes the system);
    // otherwise the plan, or the refusal of a singular M.
    [[nodiscard]] static std::optional<Result<AggregatePlan>> prepare(Structure structure, const Weighting& W,
                                                                      bool finite_input);

    // The answer for Y (m x h, finite), or the refusal of the acceptance rule.
    [[nodiscard]] Result<Matrix> apply(const Matrix& Y, bool finite_input) const;
    // The answer for forecasts held transposed (h x m, one forecast a row), each brought to about 1 by
    // a power of two as reconcile() brings them, held transposed too; or the refusal of the rule. None
    // when some forecast is not finite or would not scale exactly, or an answer leaves the float64
    // range: reconcile() takes those.
    [[nodiscard]] std::optional<Result<Matrix>> apply_transposed(const Eigen::Ref<const Matrix>& Yt) const;

    // M^-1 T, for T of k rows (public for the refinement).
    [[nodiscard]] Matrix solve(const Matrix& T) const;
    // (M^-1 T)^T from T^T (h x k): the same operations on every column as solve, with the columns
    // of T side by side in memory.
    [[nodiscard]] Matrix solve_transposed(const Matrix& Tt) const;

    const Structure& structure() const { return st_; }
    double d(Eigen::Index i) const { return d_[std::size_t(i)]; }
    const std::vector<double>& diagonal() const { return d_; }
    const Matrix& w() const { return w_; }
    bool full() const { return full_; }

private:
    void factorise_diagonal();
    void factorise_full(bool symmetric);

    Structure st_;
    bool full_ = false;
    std::vector<double> d_;  // diagonal W, by series (scaled by one power of two)
    Matrix w_;               // full W (scaled by one power of two)
    Eigen::Index nullity_ = 0;
    double pivot_ratio_ = 1.0;
    bool sparse_ = false;
    std::vector<Eigen::Index> order_;  // position t of the sparse system holds aggregate order_[t]
    morva::detail::SparseCholesky cholesky_;
    morva::detail::Factorisation dense_;
};

}  // namespace morva::reconciliation::detail
