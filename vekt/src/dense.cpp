#include "vekt/src/dense.h"

#include <stdexcept>
#include <string>

namespace vekt {

// Scalar path only for now; the processor-specific kernels and their dispatch come next.
float dot(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        throw std::logic_error("vekt::dot: slice length mismatch (" + std::to_string(a.size()) + " vs " +
                               std::to_string(b.size()) + ")");
    }
    float s = -0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
    return s;
}

}  // namespace vekt
