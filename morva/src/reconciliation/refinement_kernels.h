// The loops of the aggregate route's refinement across a block of forecast columns, one kernel set per
// instruction set, chosen at run time. Every column of a block takes exactly the operations it would
// take alone, in the same order, and the only fused multiply-adds are the two-products' error terms,
// which any correctly rounded fma gives exactly: every kernel set returns the same bits.
#pragma once

#include <cstddef>

namespace morva::reconciliation::detail {

// The structure of S (see Structure in aggregate_route.h) as plain arrays, with the width of the
// block and W's diagonal (null for a full W). A block is held by row: entry (i, c) of a block of m
// rows lies at i * cols + c; bottom-level blocks have n rows, aggregate-level blocks k rows.
struct AggregateLayout {
    std::ptrdiff_t n = 0, k = 0, cols = 0;
    const std::ptrdiff_t* bottom_row = nullptr;
    const std::ptrdiff_t* aggregate_row = nullptr;
    const std::size_t* start = nullptr;
    const std::ptrdiff_t* column = nullptr;
    const double* value = nullptr;
    const double* scaled = nullptr;
    const double* row_scale = nullptr;
    const std::size_t* column_start = nullptr;
    const std::ptrdiff_t* column_row = nullptr;
    const double* column_scaled = nullptr;
    const double* d = nullptr;
};

// The residual y - S x - W (P Ut)^T Z of the current answer, every sum in pairs, and the sum of the
// magnitudes of its terms, both m x cols.
struct ResidualBlocks {
    const double* y;
    const double* x_hi;
    const double* x_lo;
    const double* z_hi;
    const double* z_lo;
    double* r;
    double* magnitude;
};

// What the sizes of one step are taken from: dx alone when x_hi is null, dx and x_hi when answer is
// null, and otherwise also the terms |r| + |dv| of the correction on the bottom rows (r and dv of m
// rows) and the answer S x summed in pairs from x_hi + x_lo, which `answer` receives.
struct MeasureBlocks {
    const double* dx;
    const double* x_hi = nullptr;
    const double* x_lo = nullptr;
    const double* r = nullptr;
    const double* dv = nullptr;
    double* answer = nullptr;
};

// Per column: the largest entry of |S| |dx|, of |S| |x_hi| and of |S| (|r| + |dv|), each NaN in every
// column when its block holds a NaN; the largest magnitude of the answer, NaN in a column holding one.
struct MeasureSizes {
    double* change;
    double* size;
    double* formed = nullptr;
    double* largest = nullptr;
};

// A unit lower triangular factor L by columns (column i's entries below the diagonal at rows
// row[start[i]..start[i + 1])), the same entries by row (row i's at columns
// row_column[row_start[i]..row_start[i + 1]), ascending), and the diagonal D of M = L D L^T.
struct FactorLayout {
    std::ptrdiff_t n = 0;
    const std::size_t* start = nullptr;
    const std::size_t* row = nullptr;
    const double* value = nullptr;
    const std::size_t* row_start = nullptr;
    const std::size_t* row_column = nullptr;
    const double* row_value = nullptr;
    const double* diagonal = nullptr;
};

// The residual for a full W, the m x m matrix held by column, and the room its sums take: the terms
// (P Ut)^T Z in pairs, then y - S x in pairs with its magnitudes, each m x cols, and, for a block
// wider than one column, the same three again held by column.
struct FullWeightBlocks {
    ResidualBlocks residual;
    const double* w;
    double* scratch;
};

constexpr std::size_t full_weight_scratch_size(std::ptrdiff_t m, std::ptrdiff_t cols) {
    return 8 * std::size_t(m) * std::size_t(cols);
}

struct RefinementKernels {
    // For a diagonal W only.
    void (*residual)(const AggregateLayout&, const ResidualBlocks&);
    // For a full W only.
    void (*full_weight_residual)(const AggregateLayout&, const FullWeightBlocks&);
    // t = P Ut r (k rows) from r (m rows).
    void (*times_ut)(const AggregateLayout&, const double* r, double* t);
    // For a diagonal W: dv = W (P Ut)^T dz (m rows) and dx = the bottom rows of r - dv (n rows).
    void (*bottom_correction)(const AggregateLayout&, const double* r, const double* dz, double* dv, double* dx);
    // hi + lo += delta, entry by entry, then normalised.
    void (*add_in_pairs)(double* hi, double* lo, const double* delta, std::size_t count);
    void (*measure)(const AggregateLayout&, const MeasureBlocks&, const MeasureSizes&);
    // x := M^-1 x for the n x cols block x, each column by the operations of a single solve.
    void (*solve_factor)(const FactorLayout&, double* x, std::ptrdiff_t cols);
};

// The kernels for the widest instruction set that dispatch may use (vekt's feature word, which tests
// can cap).
const RefinementKernels& refinement_kernels();
// The portable kernels.
const RefinementKernels& scalar_refinement_kernels();

}  // namespace morva::reconciliation::detail
