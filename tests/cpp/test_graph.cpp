// The shared library types: error texts, the incident-edge walk order, the compact relabelling.
#include <gtest/gtest.h>

#include <vector>

#include "morva/src/community/edge_filter.h"
#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace {

using morva::WeightedGraph;

// Collects the neighbours of v in the order for_each_incident visits them. The second callback
// argument is dropped, so the tests compare only the walk order.
std::vector<WeightedGraph::Index> neighbours(const WeightedGraph& g, WeightedGraph::Index v) {
    std::vector<WeightedGraph::Index> seen;
    g.for_each_incident(v, [&](WeightedGraph::Index w, WeightedGraph::Index) { seen.push_back(w); });
    return seen;
}

TEST(ErrorText, EachVariantFillsItsTemplate) {
    EXPECT_EQ(morva::Error(morva::EmptyInput{}).message(), "empty input provided");
    EXPECT_EQ(morva::Error(morva::DimensionMismatch{3, 2}).message(), "dimension mismatch: expected 3, found 2");
    EXPECT_EQ(morva::Error(morva::ShapeMismatch{"4 rows", "3 rows"}).message(),
              "shape mismatch: expected 4 rows, actual 3 rows");
    EXPECT_EQ(morva::Error(morva::Other{"anything"}).message(), "anything");
    // An empty Other text gives an empty message, with no prefix added.
    EXPECT_EQ(morva::Error(morva::Other{""}).message(), "");
}

TEST(WeightedGraph, WalksSourceChainThenTargetChainNewestFirst) {
    WeightedGraph g;
    g.add_nodes(4);
    g.add_edge(0, 1, 1.0f);
    g.add_edge(0, 2, 1.0f);
    g.add_edge(3, 0, 1.0f);
    // For node 0, edges 0->2 and 0->1 have 0 as source and are walked newest first. Edge 3->0,
    // where 0 is the target, comes after them, which gives {2, 1, 3}.
    EXPECT_EQ(neighbours(g, 0), (std::vector<WeightedGraph::Index>{2, 1, 3}));
    EXPECT_EQ(neighbours(g, 1), (std::vector<WeightedGraph::Index>{0}));
}

TEST(WeightedGraph, ParallelEdgesAndSelfLoops) {
    WeightedGraph g;
    g.add_nodes(3);
    g.add_edge(0, 1, 1.0f);
    g.add_edge(1, 0, 1.0f);
    g.add_edge(2, 2, 1.0f);
    // Node 0 is the source of edge 0 and the target of edge 1, so 1 appears once from each chain.
    // The self-loop at 2 appears only once.
    EXPECT_EQ(neighbours(g, 0), (std::vector<WeightedGraph::Index>{1, 1}));
    EXPECT_EQ(neighbours(g, 2), (std::vector<WeightedGraph::Index>{2}));
    ASSERT_EQ(g.edge_count(), 3u);
    EXPECT_EQ(g.edges()[1].source, 1u);  // direction kept as added
}

TEST(WeightedGraph, RefusesTheReservedNodeIndex) {
    WeightedGraph g;
    // Asking for kMaxCount + 1 nodes would reach the reserved index. The throw must leave the node
    // count at 0.
    EXPECT_THROW(g.add_nodes(WeightedGraph::kMaxCount + 1), std::length_error);
    EXPECT_EQ(g.node_count(), 0u);
}

TEST(CompactRelabel, NumbersDistinctIdsInAscendingOrder) {
    using V = std::vector<std::uint64_t>;
    // The distinct ids 3, 7 and 9 sort to 0, 1 and 2, so both 7s become 1.
    EXPECT_EQ(morva::compact_relabel(V{7, 3, 7, 9}), (V{1, 0, 1, 2}));
    EXPECT_EQ(morva::compact_relabel(V{5, 5}), (V{0, 0}));
    EXPECT_EQ(morva::compact_relabel(V{}), V{});
    // Sparse ids take the sorting path and must agree with the table path.
    EXPECT_EQ(morva::compact_relabel(V{1ull << 40, 3, 1ull << 40, 1ull << 63}), (V{1, 0, 1, 2}));
}

TEST(CountedEdges, ReversedEdgeCountsOnlyWithoutAForwardTwin) {
    WeightedGraph g;
    g.add_nodes(4);
    g.add_edge(1, 0, 1.0f);  // no (0, 1): counted
    g.add_edge(2, 1, 1.0f);  // (1, 2) follows: not counted
    g.add_edge(1, 2, 1.0f);
    g.add_edge(3, 3, 1.0f);  // self-loop: never counted
    g.add_edge(0, 3, 1.0f);
    g.add_edge(0, 3, 1.0f);  // parallel forward copies both count
    // Index 0 (1->0, no twin), 2 (1->2), 4 and 5 (0->3 twice) are kept. Index 1 (2->1, twinned by
    // 1->2) and 3 (self-loop) are dropped.
    EXPECT_EQ(morva::counted_edges(g), (std::vector<WeightedGraph::Index>{0, 2, 4, 5}));
}

}  // namespace
