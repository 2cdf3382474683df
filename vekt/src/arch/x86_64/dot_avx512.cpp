// Compiled with -mavx512f -mavx2 -mfma; nothing here may be called without checking the features first.
#include "vekt/src/arch/x86_64/dot_avx512.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics seed their results with a self-initialised "undefined" register, which
// trips a false -Wmaybe-uninitialized once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace vekt::detail {
namespace {

// Halves 16 lanes to 8, then to four lanes x0..x3; the result is (x0 + x2) + (x1 + x3).
float horizontal_sum(__m512 v) {
    const __m256 lo = _mm512_castps512_ps256(v);
    const __m256 hi = _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0xEE));  // 128-bit quarters 2, 3
    const __m256 eight = _mm256_add_ps(lo, hi);
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 pairs = _mm_add_ps(x, _mm_movehl_ps(x, x));  // x0 + x2, x1 + x3
    const __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 0x1));
    return _mm_cvtss_f32(total);
}

}  // namespace

float dot_avx512(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    const float* pa = a.data();
    const float* pb = b.data();

    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps();
    __m512 acc3 = _mm512_setzero_ps();
    const std::size_t block_end = n - n % 64;
    std::size_t i = 0;
    for (; i < block_end; i += 64) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i + 16), _mm512_loadu_ps(pb + i + 16), acc1);
        acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i + 32), _mm512_loadu_ps(pb + i + 32), acc2);
        acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i + 48), _mm512_loadu_ps(pb + i + 48), acc3);
    }
    const __m512 main = _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3));
    if (i == n) return horizontal_sum(main);

    __m512 tail = _mm512_setzero_ps();
    const std::size_t chunk_end = n - n % 16;
    for (; i < chunk_end; i += 16) {
        tail = _mm512_fmadd_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i), tail);
    }
    if (i < n) {
        // The masked-off lanes read as zero and touch no memory past the end.
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
        tail = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, pa + i), _mm512_maskz_loadu_ps(mask, pb + i), tail);
    }
    return horizontal_sum(main) + horizontal_sum(tail);
}

}  // namespace vekt::detail
#endif
