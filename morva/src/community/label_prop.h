// Asynchronous label propagation: every node starts with its own label and, pass after pass in a fresh
// random order, takes the label most frequent among its neighbours (a random one among ties). Edges are
// counted, never weighed. Passes stop after one that changes nothing or when the budget is spent.
#pragma once

#include <cstdint>

#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace morva {

struct LabelPropagation {
    std::uint64_t max_iterations = 100;  // most passes over the nodes

    // One compact label per node; EmptyInput for a graph without nodes. Draws come from the calling
    // thread's generator, so two calls on one graph may differ.
    [[nodiscard]] Result<LabelVector> detect(const WeightedGraph& graph) const;
};

}  // namespace morva
