// Compiled with -mavx2 on x86-64 (see morva/CMakeLists.txt); called only where the processor has it.
#include "morva/src/metrics/bounds.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

#include <algorithm>

namespace morva::metrics::detail {

// AVX2 compares 64-bit lanes as signed numbers only; flipping the top bit of every value maps the
// unsigned order onto the signed one. Two pairs of accumulators keep two compare chains in flight.
std::pair<std::uint64_t, std::uint64_t> label_bounds_avx2(std::span<const std::uint64_t> labels) {
    const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63));
    const __m256i first = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(labels[0])), flip);
    __m256i low[2] = {first, first}, high[2] = {first, first};
    const auto* data = labels.data();
    std::size_t i = 0;
    for (; i + 8 <= labels.size(); i += 8) {
        for (int half = 0; half < 2; ++half) {
            const __m256i x = _mm256_xor_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 4 * half)), flip);
            low[half] = _mm256_blendv_epi8(low[half], x, _mm256_cmpgt_epi64(low[half], x));
            high[half] = _mm256_blendv_epi8(high[half], x, _mm256_cmpgt_epi64(x, high[half]));
        }
    }
    alignas(32) std::uint64_t lows[8], highs[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), _mm256_xor_si256(low[0], flip));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows + 4), _mm256_xor_si256(low[1], flip));
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), _mm256_xor_si256(high[0], flip));
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs + 4), _mm256_xor_si256(high[1], flip));
    std::uint64_t lowest = *std::min_element(lows, lows + 8), highest = *std::max_element(highs, highs + 8);
    for (; i < labels.size(); ++i) {
        lowest = std::min(lowest, data[i]);
        highest = std::max(highest, data[i]);
    }
    return {lowest, highest};
}

}  // namespace morva::metrics::detail
#endif
