// Leiden community detection on the edge weights, on one level: queue-driven local moving of single
// nodes by modularity gain, then splitting of every community that is no longer connected, repeated
// until a pass moves nothing. Ids of split-off pieces only grow; the result is relabelled compactly.
#pragma once

#include <cstdint>
#include <span>

#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace morva {

struct Leiden {
    double resolution = 1.0;             // multiplies the penalty term of the move gain
    std::uint64_t max_iterations = 100;  // most outer iterations (local-moving pass plus splitting)

    // One compact label per node; EmptyInput for a graph without nodes. Counts each edge as its
    // smaller-index-first reading (see counted_edges); self-loops are ignored.
    [[nodiscard]] Result<LabelVector> detect_weighted(const WeightedGraph& graph) const;

    // Runs the detector on n nodes and an edge list used as given. Every endpoint must be below n
    // (std::out_of_range otherwise). Never returns an Error itself. Deterministic: the node's own
    // community is examined first and the other candidates in order of first appearance among its
    // neighbours, and split pieces are grown from seeds in ascending node order.
    [[nodiscard]] Result<LabelVector> detect_from_edges(std::uint64_t n,
                                                        std::span<const WeightedEdge> edges) const;
};

}  // namespace morva
