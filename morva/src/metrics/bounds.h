// The smallest and the largest label of a labelling: the first pass of every contingency table, which
// decides how the labels are coded. The scalar loop is bound by its compare-and-select chains, so
// processors with AVX2 or AVX-512 take a vector kernel.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace morva::metrics {

// labels must not be empty.
std::pair<std::uint64_t, std::uint64_t> label_bounds(std::span<const std::uint64_t> labels);

// Copies the labels to `to` (room for labels.size() values, not overlapping them) and returns their
// bounds, in one pass: a caller that copies the labels anyway saves the scores a pass over them.
std::pair<std::uint64_t, std::uint64_t> copy_with_bounds(std::span<const std::uint64_t> labels, std::uint64_t* to);

namespace detail {

std::pair<std::uint64_t, std::uint64_t> label_bounds_scalar(std::span<const std::uint64_t> labels);
std::pair<std::uint64_t, std::uint64_t> copy_with_bounds_scalar(std::span<const std::uint64_t> labels,
                                                                std::uint64_t* to);
// Defined only on x86-64; need AVX2. A null `to` finds the bounds without copying.
std::pair<std::uint64_t, std::uint64_t> label_bounds_avx2(std::span<const std::uint64_t> labels,
                                                          std::uint64_t* to = nullptr);
// Defined only on x86-64; need AVX-512F. As label_bounds_avx2.
std::pair<std::uint64_t, std::uint64_t> label_bounds_avx512(std::span<const std::uint64_t> labels,
                                                            std::uint64_t* to = nullptr);

}  // namespace detail

}  // namespace morva::metrics
