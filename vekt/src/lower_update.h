// The rank-k update that dominates a blocked Cholesky-type factorisation of a double-precision
// matrix: C -= A B^T on the lower triangle of C. lower_update() picks a kernel at run time from the
// processor's features, so results may differ in the last bits between machines.
#pragma once

#include <cstddef>

namespace vekt {

// A column-major view: entry (i, j) is data[i + j * stride].
struct ConstColumns {
    const double* data;
    std::size_t stride;
};
struct Columns {
    double* data;
    std::size_t stride;
};

// For the n x n matrix C and the n x depth matrices A and B: C(i, j) -= sum over l of A(i, l) B(j, l)
// for every i >= j. Entries above the diagonal of C are neither read nor written. Each entry's
// products are summed from l = 0 upwards before the sum is subtracted.
void lower_update(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c);

namespace detail {

// The doubles of scratch space that any kernel needs for an update of this size.
std::size_t lower_update_workspace(std::size_t n, std::size_t depth);

// The portable path: every product rounded before it is added.
void lower_update_scalar(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c,
                         double* workspace);

}  // namespace detail
}  // namespace vekt
