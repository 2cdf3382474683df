#include "morva/src/metrics/bounds.h"

#include <algorithm>

#include "vekt/src/cpu_features.h"

namespace morva::metrics {

namespace detail {

// Four independent lanes: a single min/max chain is bound by its latency.
std::pair<std::uint64_t, std::uint64_t> label_bounds_scalar(std::span<const std::uint64_t> labels) {
    constexpr std::size_t kLanes = 4;
    std::uint64_t lowest[kLanes], highest[kLanes];
    std::fill_n(lowest, kLanes, labels[0]);
    std::fill_n(highest, kLanes, labels[0]);
    std::size_t i = 0;
    for (; i + kLanes <= labels.size(); i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            lowest[lane] = std::min(lowest[lane], labels[i + lane]);
            highest[lane] = std::max(highest[lane], labels[i + lane]);
        }
    }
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

bool vector_kernel_pays(std::size_t n) {
#if defined(__x86_64__)
    return n >= 64 && (vekt::detail::dispatch_features() & vekt::detail::kAvx2) != 0;
#else
    (void)n;
    return false;
#endif
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> copy_with_bounds(std::span<const std::uint64_t> labels, std::uint64_t* to) {
#if defined(__x86_64__)
    if (vector_kernel_pays(labels.size())) return detail::label_bounds_avx2(labels, to);
#endif
    return detail::copy_with_bounds_scalar(labels, to);
}

std::pair<std::uint64_t, std::uint64_t> label_bounds(std::span<const std::uint64_t> labels) {
#if defined(__x86_64__)
    if (vector_kernel_pays(labels.size())) return detail::label_bounds_avx2(labels);
#endif
    return detail::label_bounds_scalar(labels);
}

}  // namespace morva::metrics
