/*
 * Adds nodes and edges by appending: each new edge becomes the head of its source's outgoing chain
 * and its target's incoming chain, so chains run newest first down to kEnd; compact_relabel ranks
 * ids.
 */
#include "morva/src/community/graph.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace morva {

WeightedGraph::Index WeightedGraph::add_nodes(std::uint64_t count) {
    const std::uint64_t first = node_count();
    // The check is written as a subtraction so first + count cannot wrap; node indices then stay
    // below kEnd, the end mark.
    if (count > kMaxCount - first) throw std::length_error("graph node count exceeds 4294967295");
    first_out_.resize(first + count, kEnd);
    first_in_.resize(first + count, kEnd);
    return static_cast<Index>(first);
}

WeightedGraph::Index WeightedGraph::add_edge(Index a, Index b, float weight) {
    assert(a < node_count() && b < node_count());
    if (edge_count() >= kMaxCount) throw std::length_error("graph edge count exceeds 4294967295");
    const auto e = static_cast<Index>(edges_.size());
    edges_.push_back({a, b, weight});
    // The new edge points at the current heads before replacing them, so older edges stay
    // reachable.
    next_out_.push_back(first_out_[a]);
    next_in_.push_back(first_in_[b]);
    first_out_[a] = e;
    first_in_[b] = e;
    return e;
}

void WeightedGraph::reserve_edges(std::uint64_t count) {
    edges_.reserve(count);
    next_out_.reserve(count);
    next_in_.reserve(count);
}

LabelVector compact_relabel(std::span<const std::uint64_t> ids) {
    LabelVector labels(ids.size());
    if (ids.empty()) return labels;
    const std::uint64_t largest = *std::max_element(ids.begin(), ids.end());
    // The table path needs largest below 4n + 64; for example, 10 ids of at most 103 use it, and
    // anything larger is sorted instead.
    if (largest < 4 * static_cast<std::uint64_t>(ids.size()) + 64) {
        // Small ids: mark the present ones in a table, then number them in ascending order.
        std::vector<std::uint64_t> label_of(largest + 1, 0);
        for (auto id : ids) label_of[id] = 1;
        std::uint64_t next = 0;
        // Present slots get ranks in ascending id order; absent slots hold 0 and are never looked
        // up.
        for (auto& slot : label_of) slot = slot ? next++ : 0;
        for (std::size_t i = 0; i < ids.size(); ++i) labels[i] = label_of[ids[i]];
        return labels;
    }
    std::vector<std::uint64_t> distinct(ids.begin(), ids.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        labels[i] = static_cast<std::uint64_t>(
            std::lower_bound(distinct.begin(), distinct.end(), ids[i]) - distinct.begin());
    }
    return labels;
}

}  // namespace morva
