/*
 * Picks the refinement kernel set at run time: the portable one built over ScalarLanes, or on
 * x86-64 the AVX-512 or AVX2 set when vekt's feature word reports them; each set returns the same
 * bits.
 */
#include "morva/src/reconciliation/refinement_kernels.h"

#include <cstdint>

#include "morva/src/reconciliation/refinement_kernels_driver.h"
#include "vekt/src/cpu_features.h"

#if defined(__x86_64__)
#include "morva/src/reconciliation/arch/x86_64/refinement_kernels_avx2.h"
#include "morva/src/reconciliation/arch/x86_64/refinement_kernels_avx512.h"
#endif

namespace morva::reconciliation::detail {

namespace {

constexpr RefinementKernels kScalarKernels = kernels_of<ScalarLanes>();

}  // namespace

const RefinementKernels& scalar_refinement_kernels() { return kScalarKernels; }

const RefinementKernels& refinement_kernels() {
#if defined(__x86_64__)
    const std::uint32_t features = vekt::detail::dispatch_features();
    // AVX-512F is tested first, so it is chosen whenever present.
    if ((features & vekt::detail::kAvx512f) != 0) return avx512_refinement_kernels();
    // Every bit of kAvx2Fma must be set, not just one.
    if ((features & vekt::detail::kAvx2Fma) == vekt::detail::kAvx2Fma) return avx2_refinement_kernels();
#endif
    return kScalarKernels;
}

}  // namespace morva::reconciliation::detail
