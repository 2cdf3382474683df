// Compiled with -mavx2 -mfma; nothing here may be called without checking the features first.
#include "morva/src/reconciliation/arch/x86_64/refinement_kernels_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "morva/src/reconciliation/refinement_kernels_driver.h"

namespace morva::reconciliation::detail {
namespace {

struct Avx2Lanes {
    using V = __m256d;
    using Mask = __m256d;
    static constexpr Index kWidth = 4;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V broadcast(double x) { return _mm256_set1_pd(x); }
    static V zero() { return _mm256_setzero_pd(); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V neg(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // The same single rounding as fma(a, b, -p).
    static V fused_error(V a, V b, V p) { return _mm256_fmsub_pd(a, b, p); }
    // maxpd(v, top) is v > top ? v : top, and top where either is NaN: std::max(top, v).
    static V larger(V top, V v) { return _mm256_max_pd(v, top); }
    static Mask unordered(V a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
    static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
};

constexpr RefinementKernels kAvx2Kernels = kernels_of<Avx2Lanes>();

}  // namespace

const RefinementKernels& avx2_refinement_kernels() { return kAvx2Kernels; }

}  // namespace morva::reconciliation::detail
#endif
