// The refinement kernels for x86-64 processors with AVX-512F: eight columns a vector.
// Use them only when the processor has it; refinement_kernels() dispatches to them.
#pragma once

#include "morva/src/reconciliation/refinement_kernels.h"

namespace morva::reconciliation::detail {

const RefinementKernels& avx512_refinement_kernels();

}  // namespace morva::reconciliation::detail
