// Compiled with -mavx2 -mfma; nothing here may be called without checking the features first.
#include "vekt/src/arch/x86_64/dot_avx2.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>

namespace vekt::detail {
namespace {

// Four lanes x0..x3 are left after adding the upper half to the lower; the result is
// (x0 + x2) + (x1 + x3).
float horizontal_sum(__m256 v) {
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(x, _mm_movehl_ps(x, x));  // x0 + x2, x1 + x3
    const __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 0x1));
    return _mm_cvtss_f32(total);
}

}  // namespace

float dot_avx2(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    const float* pa = a.data();
    const float* pb = b.data();

    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    const std::size_t block_end = n - n % 32;
    std::size_t i = 0;
    for (; i < block_end; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24), acc3);
    }
    const __m256 main = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));

    __m256 tail = _mm256_setzero_ps();
    const std::size_t chunk_end = n - n % 8;
    for (; i < chunk_end; i += 8) {
        tail = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), tail);
    }

    float total = horizontal_sum(main) + horizontal_sum(tail);
    for (; i < n; ++i) total = total + pa[i] * pb[i];
    return total;
}

}  // namespace vekt::detail
#endif
