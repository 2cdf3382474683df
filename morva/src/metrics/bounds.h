// The smallest and the largest label of a labelling: the first pass of every contingency table, which
// decides how the labels are coded. The scalar loop is bound by its compare-and-select chains, so
// processors with AVX2 take a vector kernel.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace morva::metrics {

// labels must not be empty.
std::pair<std::uint64_t, std::uint64_t> label_bounds(std::span<const std::uint64_t> labels);

namespace detail {

std::pair<std::uint64_t, std::uint64_t> label_bounds_scalar(std::span<const std::uint64_t> labels);
// Defined only on x86-64; needs AVX2.
std::pair<std::uint64_t, std::uint64_t> label_bounds_avx2(std::span<const std::uint64_t> labels);

}  // namespace detail

}  // namespace morva::metrics
