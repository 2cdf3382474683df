// Which edges of a graph the Louvain and Leiden detectors count. An edge written smaller-index first
// counts; one written larger-index first counts (read as smaller-first) only when its unordered pair
// has no smaller-first listing, so symmetric lists count each pair once and one-sided lists lose nothing.
#pragma once

#include <vector>

#include "morva/src/community/graph.h"

namespace morva {

// Indices, in index order, of the edges to count; read each as (min endpoint, max endpoint).
// Self-loops are never counted.
std::vector<WeightedGraph::Index> counted_edges(const WeightedGraph& graph);

}  // namespace morva
