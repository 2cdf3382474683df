// A labelling as the scores take it: the labels of n items in item order, and, when the caller found
// them while reading every label anyway (copying them, say), the smallest and the largest label, so
// that the scores skip their own pass that finds them.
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

    std::span<const std::uint64_t> values() const { return values_; }
    const std::optional<Bounds>& bounds() const { return bounds_; }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

private:
    std::span<const std::uint64_t> values_;
    std::optional<Bounds> bounds_;
};

}  // namespace morva::metrics
