// The refinement kernels for x86-64 processors with AVX2 and FMA: four columns a vector.
// Use them only when the processor has both features; refinement_kernels() dispatches to them.
#pragma once

#include "morva/src/reconciliation/refinement_kernels.h"

namespace morva::reconciliation::detail {

const RefinementKernels& avx2_refinement_kernels();

}  // namespace morva::reconciliation::detail
