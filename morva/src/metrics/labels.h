// A labelling as the scores take it: the labels of n items in item order, and, when the caller found
// them while reading every label anyway (copying them, say), the smallest and the largest label, so
// that the scores skip their own pass that finds them. Labels that fit 32 bits may be held as such,
// with their bounds: a caller whose labels come in 32 bits then needs no 64-bit copy of them.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace morva::metrics {

class Labels {
public:
    using Bounds = std::pair<std::uint64_t, std::uint64_t>;  // smallest, largest

    template <class Range>
        requires std::convertible_to<const Range&, std::span<const std::uint64_t>>
    Labels(const Range& labels) : values_(labels) {}  // NOLINT: implicit, a labelling is its labels

    // `bounds` must be the smallest and the largest of `labels`; labels must not be empty.
    Labels(std::span<const std::uint64_t> labels, Bounds bounds) : values_(labels), bounds_(bounds) {}
    Labels(std::span<const std::uint32_t> labels, Bounds bounds) : narrow_values_(labels), bounds_(bounds) {}

    // The labels of a labelling held in 64 bits (empty for one held in 32).
    std::span<const std::uint64_t> values() const { return values_; }
    // The labels of a labelling held in 32 bits, which always has its bounds.
    std::span<const std::uint32_t> narrow_values() const { return narrow_values_; }
    bool narrow() const { return !narrow_values_.empty(); }
    const std::optional<Bounds>& bounds() const { return bounds_; }
    std::size_t size() const { return narrow() ? narrow_values_.size() : values_.size(); }
    bool empty() const { return size() == 0; }

private:
    std::span<const std::uint64_t> values_;
    std::span<const std::uint32_t> narrow_values_;
    std::optional<Bounds> bounds_;
};

}  // namespace morva::metrics
