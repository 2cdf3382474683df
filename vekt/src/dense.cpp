/*
 * Computes float32 dot products: dot() throws on unequal lengths, sends lengths of 64 or more to
 * the AVX-512 kernel when present, lengths of 16 or more to the AVX2 kernel when AVX2 and FMA are
 * both present, and the rest to the scalar loop.
 */
#include "vekt/src/dense.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "vekt/src/cpu_features.h"

#if defined(__x86_64__)
#include "vekt/src/arch/x86_64/dot_avx2.h"
#include "vekt/src/arch/x86_64/dot_avx512.h"
#endif

namespace vekt {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throw_length_mismatch(std::size_t a, std::size_t b) {
    throw std::logic_error("vekt::dot: slice length mismatch (" + std::to_string(a) + " vs " + std::to_string(b) +
                           ")");
}

}  // namespace

namespace detail {

float dot_scalar(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    // Starting from -0.0 adds nothing: -0.0 + x is x for every x, so a list of all -0.0 products
    // still gives -0.0.
    float s = -0.0f;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

}  // namespace detail

float dot(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) throw_length_mismatch(a.size(), b.size());
    const std::size_t n = a.size();
#if defined(__x86_64__)
    if (n >= 16) {
        const std::uint32_t features = detail::dispatch_features();
        if (n >= 64 && (features & detail::kAvx512f) != 0) return detail::dot_avx512(a, b);
        if ((features & detail::kAvx2Fma) == detail::kAvx2Fma) return detail::dot_avx2(a, b);
    }
#endif
    if (n == 0) return -0.0f;
    return detail::dot_scalar(a, b);
}

}  // namespace vekt
