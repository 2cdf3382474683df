// Compiled with -mavx2 -mfma; nothing here may be called without checking the features first.
#include "vekt/src/arch/x86_64/lower_update_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "vekt/src/lower_update_driver.h"

namespace vekt::detail {
namespace {

// 8 x 6 tiles: two 4-lane registers per column, twelve accumulators.
struct Avx2Tile {
    // Packed A holds 8 rows per depth step and packed B holds 6 columns, matching the widths the
    // driver passes to pack_rows.
    static constexpr std::size_t kRows = 8;
    static constexpr std::size_t kCols = 6;
    static void tile(std::size_t depth, const double* a, const double* b, double* out) {
        // acc[0][s] holds rows 0-3 of tile column s, acc[1][s] rows 4-7.
        __m256d acc[2][kCols];
        for (auto& half : acc)
            for (auto& v : half) v = _mm256_setzero_pd();
        for (std::size_t l = 0; l < depth; ++l) {
            const __m256d a0 = _mm256_loadu_pd(a + l * kRows);
            const __m256d a1 = _mm256_loadu_pd(a + l * kRows + 4);
            for (std::size_t s = 0; s < kCols; ++s) {
                // Each B value is broadcast to all four lanes, so one fused multiply-add updates
                // four rows of column s with no separate rounding of the product.
                const __m256d bs = _mm256_broadcast_sd(b + l * kCols + s);
                acc[0][s] = _mm256_fmadd_pd(a0, bs, acc[0][s]);
                acc[1][s] = _mm256_fmadd_pd(a1, bs, acc[1][s]);
            }
        }
        for (std::size_t s = 0; s < kCols; ++s) {
            // Column s lands at out[8*s .. 8*s+7], the column-major layout the driver reads as
            // tile[r + kRows * s].
            _mm256_storeu_pd(out + kRows * s, acc[0][s]);
            _mm256_storeu_pd(out + kRows * s + 4, acc[1][s]);
        }
    }
};

}  // namespace

void lower_update_avx2(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c,
                        double* workspace) {
    lower_update_blocked<Avx2Tile>(n, depth, a, b, c, workspace);
}

}  // namespace vekt::detail
#endif
