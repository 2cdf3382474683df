// The lower_update kernel for x86-64 processors with AVX2 and FMA: each tile entry is a
// fused multiply-add chain over the depth. Call it only when the processor has the features;
// lower_update() dispatches to it.
#pragma once

#include <cstddef>

#include "vekt/src/lower_update.h"

namespace vekt::detail {

void lower_update_avx2(std::size_t n, std::size_t depth, ConstColumns a, ConstColumns b, Columns c,
                        double* workspace);

}  // namespace vekt::detail
