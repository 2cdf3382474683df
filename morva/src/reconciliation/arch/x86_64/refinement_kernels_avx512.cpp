// Compiled with -mavx512f -mavx2 -mfma; nothing here may be called without checking the features first.
#include "morva/src/reconciliation/arch/x86_64/refinement_kernels_avx512.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "morva/src/reconciliation/refinement_kernels_driver.h"

namespace morva::reconciliation::detail {
namespace {

struct Avx512Lanes {
    using V = __m512d;
    using Mask = __mmask8;
    static constexpr Index kWidth = 8;
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V broadcast(double x) { return _mm512_set1_pd(x); }
    static V zero() { return _mm512_setzero_pd(); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V neg(V a) {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
    }
    static V abs(V a) {
        return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MAX)));
    }
    // The same single rounding as fma(a, b, -p).
    static V fused_error(V a, V b, V p) { return _mm512_fmsub_pd(a, b, p); }
    // maxpd(v, top) is v > top ? v : top, and top where either is NaN: std::max(top, v).
    static V larger(V top, V v) { return _mm512_maskz_max_pd(Mask(0xFF), v, top); }
    static Mask unordered(V a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
    static Mask either(Mask a, Mask b) { return Mask(a | b); }
    static bool any(Mask m) { return m != 0; }
};

constexpr RefinementKernels kAvx512Kernels = kernels_of<Avx512Lanes>();

}  // namespace

const RefinementKernels& avx512_refinement_kernels() { return kAvx512Kernels; }

}  // namespace morva::reconciliation::detail
#endif
