// The last step that the vector kernels of label_bounds share. It is included only by those kernels'
// translation units, each compiled for its own instruction set: internal linkage gives each its own
// copy, so that the linker can never hand one kernel's build of it to a processor without that set.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace morva::metrics::detail {
namespace {

// The bounds of their lanes (lowest[0..lanes), highest[0..lanes)) and of
// the labels from `from` on that no full vector covered, copied to `to` when it is not null.
inline std::pair<std::uint64_t, std::uint64_t> finish_bounds(const std::uint64_t* lowest_lanes,
                                                             const std::uint64_t* highest_lanes, std::size_t lanes,
                                                             std::span<const std::uint64_t> labels, std::size_t from,
                                                             std::uint64_t* to) {
    // Plain loops, not library templates: those would be instantiated with external linkage.
    std::uint64_t lowest = lowest_lanes[0], highest = highest_lanes[0];
    for (std::size_t lane = 1; lane < lanes; ++lane) {
        lowest = lowest_lanes[lane] < lowest ? lowest_lanes[lane] : lowest;
        highest = highest_lanes[lane] > highest ? highest_lanes[lane] : highest;
    }
    for (std::size_t i = from; i < labels.size(); ++i) {
        if (to != nullptr) to[i] = labels[i];
        lowest = labels[i] < lowest ? labels[i] : lowest;
        highest = labels[i] > highest ? labels[i] : highest;
    }
    return {lowest, highest};
}

}  // namespace
}  // namespace morva::metrics::detail
