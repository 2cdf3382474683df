/*
 * Counts edges in two passes: the first collects a 64-bit key for every smaller-first pair, and
 * the second keeps each larger-first edge only if its reversed key is absent.
 */
#include "morva/src/community/edge_filter.h"

#include <algorithm>
#include <cstdint>

namespace morva {

namespace {

std::uint64_t pair_key(WeightedGraph::Index low, WeightedGraph::Index high) {
    // The low endpoint goes in the high half, so keys sort by low endpoint and then high; for
    // example, (2, 5) gives 2 * 2^32 + 5.
    return (static_cast<std::uint64_t>(low) << 32) | high;
}

}  // namespace

std::vector<WeightedGraph::Index> counted_edges(const WeightedGraph& graph) {
    const auto edges = graph.edges();
    std::vector<std::uint64_t> forward_pairs;
    bool any_reversed = false;
    for (const auto& e : edges) {
        if (e.source < e.target) forward_pairs.push_back(pair_key(e.source, e.target));
        else if (e.source > e.target) any_reversed = true;
    }
    // Keys are searched only for larger-first edges, so when there are none the unsorted list is
    // never read.
    if (any_reversed) {
        std::sort(forward_pairs.begin(), forward_pairs.end());
    }

    std::vector<WeightedGraph::Index> counted;
    counted.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto& e = edges[i];
        bool keep = e.source < e.target;
        if (e.source > e.target) {
            keep = !std::binary_search(forward_pairs.begin(), forward_pairs.end(),
                                       pair_key(e.target, e.source));
        }
        if (keep) counted.push_back(static_cast<WeightedGraph::Index>(i));
    }
    return counted;
}

}  // namespace morva
