// Compiled with -mavx512f on x86-64 (see morva/CMakeLists.txt); called only where the processor has it.
#include "morva/src/metrics/bounds.h"

#if defined(__x86_64__) && defined(__AVX512F__)
// GCC 12's AVX-512 intrinsics seed their results with a self-initialised "undefined" register, which
// trips a false -Wuninitialized once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "morva/src/metrics/bounds_finish.h"

namespace morva::metrics::detail {

// AVX-512 compares unsigned 64-bit lanes directly, in one instruction each for the minimum and the
// maximum; four pairs of accumulators keep four chains in flight. With `to`, each block is also
// stored there as it is read.
std::pair<std::uint64_t, std::uint64_t> label_bounds_avx512(std::span<const std::uint64_t> labels,
                                                            std::uint64_t* to) {
    const __m512i first = _mm512_set1_epi64(static_cast<long long>(labels[0]));
    constexpr int kChains = 4;
    __m512i low[kChains] = {first, first, first, first}, high[kChains] = {first, first, first, first};
    const auto* data = labels.data();
    std::size_t i = 0;
    for (; i + 8 * kChains <= labels.size(); i += 8 * kChains) {
        for (int chain = 0; chain < kChains; ++chain) {
            const __m512i value = _mm512_loadu_si512(data + i + 8 * chain);
            if (to != nullptr) _mm512_storeu_si512(to + i + 8 * chain, value);
            low[chain] = _mm512_min_epu64(low[chain], value);
            high[chain] = _mm512_max_epu64(high[chain], value);
        }
    }
    for (; i + 8 <= labels.size(); i += 8) {
        const __m512i value = _mm512_loadu_si512(data + i);
        if (to != nullptr) _mm512_storeu_si512(to + i, value);
        low[0] = _mm512_min_epu64(low[0], value);
        high[0] = _mm512_max_epu64(high[0], value);
    }
    const __m512i lows = _mm512_min_epu64(_mm512_min_epu64(low[0], low[1]), _mm512_min_epu64(low[2], low[3]));
    const __m512i highs = _mm512_max_epu64(_mm512_max_epu64(high[0], high[1]), _mm512_max_epu64(high[2], high[3]));
    alignas(64) std::uint64_t low_lanes[8], high_lanes[8];
    _mm512_store_si512(low_lanes, lows);
    _mm512_store_si512(high_lanes, highs);
    return finish_bounds(low_lanes, high_lanes, 8, labels, i, to);
}

}  // namespace morva::metrics::detail
#endif
