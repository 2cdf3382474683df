// The detection interface: every detector maps a WeightedGraph to one compact label per node.
// Callers bind to the concrete detector, so the interface is a concept, not a virtual base.
#pragma once

#include <concepts>

#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace morva {

// detect(graph) fails with EmptyInput on a graph without nodes; otherwise it returns exactly one label
// per node, in node order, using the compact ids 0..c-1.
template <class D>
concept CommunityDetection = requires(const D& detector, const WeightedGraph& graph) {
    { detector.detect(graph) } -> std::same_as<Result<LabelVector>>;
};

}  // namespace morva
