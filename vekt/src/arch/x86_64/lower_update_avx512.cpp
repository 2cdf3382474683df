// Compiled with -mavx512f -mavx2 -mfma; nothing here may be called without checking the features first.
#include "vekt/src/arch/x86_64/lower_update_avx512.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "vekt/src/lower_update_driver.h"

namespace vekt::detail {
namespace {

// 16 x 8 tiles: two 8-lane registers per column, sixteen accumulators.
struct Avx512Tile {
    // Packed A holds 16 rows per depth step and packed B 8 columns; this is the widest tile, the
    // one lower_update_workspace is sized for.
    static constexpr std::size_t kRows = 16;
    static constexpr std::size_t kCols = 8;
    static void tile(std::size_t depth, const double* a, const double* b, double* out) {
        // acc[0][s] holds rows 0-7 of tile column s and acc[1][s] rows 8-15.
        __m512d acc[2][kCols];
        for (auto& half : acc)
            for (auto& v : half) v = _mm512_setzero_pd();
        for (std::size_t l = 0; l < depth; ++l) {
            const __m512d a0 = _mm512_loadu_pd(a + l * kRows);
            const __m512d a1 = _mm512_loadu_pd(a + l * kRows + 8);
            for (std::size_t s = 0; s < kCols; ++s) {
                // The single B value is splatted across eight lanes; the fused multiply-add rounds
                // once per step, unlike ScalarTile.
                const __m512d bs = _mm512_set1_pd(b[l * kCols + s]);
                acc[0][s] = _mm512_fmadd_pd(a0, bs, acc[0][s]);
                acc[1][s] = _mm512_fmadd_pd(a1, bs, acc[1][s]);
            }
        }
        for (std::size_t s = 0; s < kCols; ++s) {
            // Column s fills out[16*s .. 16*s+15], matching tile[r + kRows * s] in the driver.
            _mm512_storeu_pd(out + kRows * s, acc[0][s]);
            _mm512_storeu_pd(out + kRows * s + 8, acc[1][s]);
        }
    }
};

}  // namespace

void lower_update_avx512(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c,
                        double* workspace) {
    // Dispatched from lower_update() only when the feature word has kAvx512f.
    lower_update_blocked<Avx512Tile>(n, depth, a, b, c, workspace);
}

}  // namespace vekt::detail
#endif
