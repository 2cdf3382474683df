/*
 * Finds the smallest and largest label of a non-empty labelling, optionally copying the labels to
 * `to` as well. Both entry points ask kernel_for, which picks the scalar loop for fewer than 64
 * labels or off x86-64, else the AVX-512 kernel when the feature bits report it, else AVX2. The
 * scalar copy writes all labels first and then scans the copy.
 */
#include "morva/src/metrics/bounds.h"

#include <algorithm>

#include "vekt/src/cpu_features.h"

namespace morva::metrics {

namespace detail {

// Four independent lanes: a single min/max chain is bound by its latency.
std::pair<std::uint64_t, std::uint64_t> label_bounds_scalar(std::span<const std::uint64_t> labels) {
    constexpr std::size_t kLanes = 4;
    std::uint64_t lowest[kLanes], highest[kLanes];
    // Every lane starts at labels[0], so lanes the loop never reaches still hold a real label; an
    // empty span has no labels[0].
    std::fill_n(lowest, kLanes, labels[0]);
    std::fill_n(highest, kLanes, labels[0]);
    std::size_t i = 0;
    for (; i + kLanes <= labels.size(); i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            lowest[lane] = std::min(lowest[lane], labels[i + lane]);
            highest[lane] = std::max(highest[lane], labels[i + lane]);
        }
    }
    // The fewer than four labels left over go to lane 0: with 6 labels, the block loop covers 0 to
    // 3 and this loop covers 4 and 5.
    for (; i < labels.size(); ++i) {
        lowest[0] = std::min(lowest[0], labels[i]);
        highest[0] = std::max(highest[0], labels[i]);
    }
    return {*std::min_element(lowest, lowest + kLanes), *std::max_element(highest, highest + kLanes)};
}

std::pair<std::uint64_t, std::uint64_t> copy_with_bounds_scalar(std::span<const std::uint64_t> labels,
                                                                std::uint64_t* to) {
    std::copy(labels.begin(), labels.end(), to);
    return label_bounds_scalar({to, labels.size()});
}

}  // namespace detail

namespace {

enum class Kernel { Scalar, Avx2, Avx512 };

// AVX2 compares signed lanes only and needs two instructions more per block than AVX-512, which takes
// the unsigned minimum and maximum at once; both pay from a few dozen labels on.
Kernel kernel_for(std::size_t n) {
#if defined(__x86_64__)
    // Below 64 labels the scalar loop is taken without reading the feature bits.
    if (n < 64) return Kernel::Scalar;
    const std::uint32_t features = vekt::detail::dispatch_features();
    if ((features & vekt::detail::kAvx512f) != 0) return Kernel::Avx512;
    if ((features & vekt::detail::kAvx2) != 0) return Kernel::Avx2;
#else
    (void)n;
#endif
    return Kernel::Scalar;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> copy_with_bounds(std::span<const std::uint64_t> labels, std::uint64_t* to) {
#if defined(__x86_64__)
    switch (kernel_for(labels.size())) {
        case Kernel::Avx512: return detail::label_bounds_avx512(labels, to);
        case Kernel::Avx2: return detail::label_bounds_avx2(labels, to);
        case Kernel::Scalar: break;
    }
#endif
    // Reached for Kernel::Scalar and on every other architecture.
    return detail::copy_with_bounds_scalar(labels, to);
}

std::pair<std::uint64_t, std::uint64_t> label_bounds(std::span<const std::uint64_t> labels) {
#if defined(__x86_64__)
    switch (kernel_for(labels.size())) {
        case Kernel::Avx512: return detail::label_bounds_avx512(labels);
        case Kernel::Avx2: return detail::label_bounds_avx2(labels);
        case Kernel::Scalar: break;
    }
#endif
    return detail::label_bounds_scalar(labels);
}

}  // namespace morva::metrics
