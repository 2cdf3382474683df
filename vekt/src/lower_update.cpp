/*
 * Runs the lower-triangle update C -= A B^T: lower_update() allocates one scratch buffer, then
 * hands the work to the AVX-512, AVX2 or portable tile kernel, each driven through the same
 * lower_update_blocked packing and tiling.
 */
#include "vekt/src/lower_update.h"

#include <cstdint>
#include <vector>

#include "vekt/src/cpu_features.h"
#include "vekt/src/lower_update_driver.h"

#if defined(__x86_64__)
#include "vekt/src/arch/x86_64/lower_update_avx2.h"
#include "vekt/src/arch/x86_64/lower_update_avx512.h"
#endif

namespace vekt {
namespace {

// Plain loops over a small tile; each product is rounded before it is added (no contraction).
struct ScalarTile {
    static constexpr std::size_t kRows = 4;
    static constexpr std::size_t kCols = 4;
    static void tile(std::size_t depth, const double* a, const double* b, double* out) {
        // acc[r + kRows * s] is entry (r, s) of the 4 x 4 tile, the column-major layout the driver
        // reads back.
        double acc[kRows * kCols] = {};
        for (std::size_t l = 0; l < depth; ++l) {
            for (std::size_t s = 0; s < kCols; ++s) {
                const double bs = b[l * kCols + s];
                for (std::size_t r = 0; r < kRows; ++r) acc[r + kRows * s] += a[l * kRows + r] * bs;
            }
        }
        for (std::size_t q = 0; q < kRows * kCols; ++q) out[q] = acc[q];
    }
};

}  // namespace

namespace detail {

// Both packed operands rounded up to whole tiles of the widest kernel (16 rows, 8 columns).
std::size_t lower_update_workspace(std::size_t n, std::size_t depth) { return (2 * n + 24) * depth; }

void lower_update_scalar(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c,
                         double* workspace) {
    lower_update_blocked<ScalarTile>(n, depth, a, b, c, workspace);
}

}  // namespace detail

void lower_update(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c) {
    if (n == 0 || depth == 0) return;
    // Sized for the widest tile: for n = 10 the AVX-512 path packs one 16-row A tile and two
    // 8-column B tiles, 32 * depth doubles, within (2 * 10 + 24) * depth.
    std::vector<double> workspace(detail::lower_update_workspace(n, depth));
#if defined(__x86_64__)
    const std::uint32_t features = detail::dispatch_features();
    // kAvx512f alone is tested because detect() sets it only when FMA is also present.
    if ((features & detail::kAvx512f) != 0) {
        return detail::lower_update_avx512(n, depth, a, b, c, workspace.data());
    }
    if ((features & detail::kAvx2Fma) == detail::kAvx2Fma) {
        return detail::lower_update_avx2(n, depth, a, b, c, workspace.data());
    }
#endif
    detail::lower_update_scalar(n, depth, a, b, c, workspace.data());
}

}  // namespace vekt
