// Compiled with -mavx2 on x86-64 (see morva/CMakeLists.txt); called only where the processor has it.
#include "morva/src/metrics/bounds.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

#include "morva/src/metrics/bounds_finish.h"

namespace morva::metrics::detail {

// AVX2 compares 64-bit lanes as signed numbers only; flipping the top bit of every value maps the
// unsigned order onto the signed one. Four pairs of accumulators keep four compare-and-blend chains
// in flight, each several cycles long. With `to`, each block is also stored there as it is read.
std::pair<std::uint64_t, std::uint64_t> label_bounds_avx2(std::span<const std::uint64_t> labels,
                                                          std::uint64_t* to) {
    const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63));
    const __m256i first = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(labels[0])), flip);
    constexpr int kChains = 4;
    __m256i low[kChains] = {first, first, first, first}, high[kChains] = {first, first, first, first};
    const auto* data = labels.data();
    std::size_t i = 0;
    for (; i + 4 * kChains <= labels.size(); i += 4 * kChains) {
        for (int chain = 0; chain < kChains; ++chain) {
            const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 4 * chain));
            if (to != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 4 * chain), value);
            const __m256i x = _mm256_xor_si256(value, flip);
            low[chain] = _mm256_blendv_epi8(low[chain], x, _mm256_cmpgt_epi64(low[chain], x));
            high[chain] = _mm256_blendv_epi8(high[chain], x, _mm256_cmpgt_epi64(x, high[chain]));
        }
    }
    alignas(32) std::uint64_t lows[4 * kChains], highs[4 * kChains];
    for (int chain = 0; chain < kChains; ++chain) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lows + 4 * chain), _mm256_xor_si256(low[chain], flip));
        _mm256_store_si256(reinterpret_cast<__m256i*>(highs + 4 * chain), _mm256_xor_si256(high[chain], flip));
    }
    return finish_bounds(lows, highs, 4 * kChains, labels, i, to);
}

}  // namespace morva::metrics::detail
#endif
