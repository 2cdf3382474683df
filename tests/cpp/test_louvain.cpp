// Louvain's phases on small levels where every number can be checked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morva/src/community/louvain.h"

namespace {

using morva::Louvain;
using Labels = morva::LabelVector;

// Every edge gets the same weight.
morva::WeightedGraph graph_of(std::uint64_t n, std::initializer_list<std::pair<unsigned, unsigned>> edges,
                              float weight = 1.0f) {
    morva::WeightedGraph g;
    g.add_nodes(n);
    for (auto [a, b] : edges) g.add_edge(a, b, weight);
    return g;
}

Labels detect(const morva::WeightedGraph& g, double resolution = 1.0) {
    auto result = Louvain{resolution}.detect(g);
    EXPECT_TRUE(result.has_value());
    return result.value_or(Labels{});
}

TEST(Louvain, EmptyGraphFails) {
    auto result = Louvain{}.detect(morva::WeightedGraph{});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<morva::EmptyInput>());
}

TEST(Louvain, SmallCases) {
    // An edgeless graph keeps the identity, a single edge joins its two ends, and self-loops alone
    // join nothing.
    EXPECT_EQ(detect(graph_of(3, {})), (Labels{0, 1, 2}));
    EXPECT_EQ(detect(graph_of(2, {{0, 1}})), (Labels{0, 0}));
    EXPECT_EQ(detect(graph_of(2, {{1, 0}})), (Labels{0, 0}));  // a one-sided reversed edge still counts
    EXPECT_EQ(detect(graph_of(3, {{0, 1}})), (Labels{0, 0, 1}));
    EXPECT_EQ(detect(graph_of(3, {{0, 0}, {1, 1}, {2, 2}})), (Labels{0, 1, 2}));
}

TEST(Louvain, TwoTrianglesWhateverTheWeights) {
    const auto edges = {std::pair{0u, 1u}, {1u, 2u}, {0u, 2u}, {3u, 4u}, {4u, 5u}, {3u, 5u}};
    // Scaling every weight alike, from 0.001 to 1e9, must leave the partition unchanged.
    for (float w : {1.0f, 5.0f, 0.001f, 1e9f}) {
        morva::WeightedGraph g;
        g.add_nodes(6);
        for (auto [a, b] : edges) g.add_edge(a, b, w);
        EXPECT_EQ(detect(g), (Labels{0, 0, 0, 1, 1, 1})) << "weight " << w;
    }
}

TEST(Louvain, NanResolutionMovesNothing) {
    // A NaN resolution makes every comparison of gains false, so no node moves.
    EXPECT_EQ(detect(graph_of(3, {{0, 1}, {1, 2}}), std::nan("")), (Labels{0, 1, 2}));
}

TEST(Louvain, ModularityCountsEveryCommunityAndSelfLoops) {
    // Two nodes joined by one edge, each with a self-loop of 1: m = 3, degrees 3 and 3.
    Louvain::Level level{2, {{0, 1, 1.0}}, {1.0, 1.0}};
    const Louvain louvain{};
    // Together: in = 3, tot = 6 -> 3/3 - (6/6)^2 = 0.
    EXPECT_DOUBLE_EQ(louvain.modularity(level, {0, 0}), 0.0);
    // Apart: each in = 1, tot = 3 -> 2 * (1/3 - 1/4).
    EXPECT_DOUBLE_EQ(louvain.modularity(level, {0, 1}), 2.0 * (1.0 / 3.0 - 0.25));
}

TEST(Louvain, AggregateSumsParallelWeightsAndFoldsInnerEdges) {
    // Nodes 0,1 in community 1; nodes 2,3 in community 3.
    Louvain::Level level{4, {{0, 1, 1.0}, {1, 2, 1.0}, {0, 3, 2.0}, {2, 3, 1.0}}, {0.5, 0.0, 0.0, 0.0}};
    // Communities 1 and 3 become nodes 0 and 1 in order of first appearance. Edges 1-2 and 0-3
    // cross and sum to 3. Inner edges fold into self-loops: 0.5 + 1 = 1.5 and 0 + 1 = 1.
    auto next = Louvain::aggregate(level, {1, 1, 3, 3});
    ASSERT_EQ(next.members.size(), 2u);
    EXPECT_EQ(next.members[0], (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(next.members[1], (std::vector<std::uint32_t>{2, 3}));
    ASSERT_EQ(next.next.edges.size(), 1u);
    EXPECT_EQ(next.next.edges[0].a, 0u);
    EXPECT_EQ(next.next.edges[0].b, 1u);
    EXPECT_DOUBLE_EQ(next.next.edges[0].weight, 3.0);
    EXPECT_EQ(next.next.self_loops, (std::vector<double>{1.5, 1.0}));
}

TEST(Louvain, ExpandPartitionMapsMembersBack) {
    // Super-node 0 holds nodes 0 and 2 and takes label 5; node 1 takes label 7.
    EXPECT_EQ(morva::expand_partition({5, 7}, {{0, 2}, {1}}), (std::vector<std::uint32_t>{5, 7, 5}));
    EXPECT_EQ(morva::expand_partition({}, {}), (std::vector<std::uint32_t>{0}));
}

}  // namespace
