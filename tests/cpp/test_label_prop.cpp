#include "morva/src/community/label_prop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "morva/src/random.h"

namespace {

using morva::LabelPropagation;
using morva::LabelVector;
using morva::WeightedGraph;

struct Edge {
    WeightedGraph::Index source, target;
    float weight;
};

WeightedGraph graph_of(std::uint64_t n, const std::vector<Edge>& edges) {
    WeightedGraph g;
    g.add_nodes(n);
    for (const auto& e : edges) g.add_edge(e.source, e.target, e.weight);
    return g;
}

LabelVector propagate(const WeightedGraph& g, std::uint64_t max_iterations = 100) {
    return LabelPropagation{max_iterations}.detect(g).value();
}

TEST(LabelPropagation, EmptyGraphFails) {
    auto result = LabelPropagation{}.detect(WeightedGraph{});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<morva::EmptyInput>());
}

// Cases with one possible outcome; drawing must not happen where the outcome needs no draw, which the
// generator's stream shows: it must be where it was before the call.
TEST(LabelPropagation, ForcedOutcomesAndNoNeedlessDraws) {
    struct Case {
        std::uint64_t n;
        std::vector<Edge> edges;
        std::uint64_t max_iterations;
        LabelVector expected;
        bool draws;
    };
    const std::vector<Case> cases{
        {3, {{0, 1, 1.0f}, {1, 2, 1.0f}}, 0, {0, 1, 2}, false},  // no passes: nothing drawn
        {1, {{0, 0, 1.0f}}, 100, {0}, false},                    // one node: no shuffle, one candidate
        {3, {}, 100, {0, 1, 2}, true},                           // one pass, nobody changes
        {2, {{0, 1, 1.0f}}, 100, {0, 0}, true},
        {5, {{3, 4, 1.0f}}, 100, {0, 1, 2, 3, 3}, true},         // isolated nodes stay singletons
    };
    for (const auto& c : cases) {
        morva::random::detail::seed_thread_generator(99);
        EXPECT_EQ(propagate(graph_of(c.n, c.edges), c.max_iterations), c.expected);
        const bool stream_moved = morva::random::thread_generator().next() != morva::random::Generator(99).next();
        EXPECT_EQ(stream_moved, c.draws);
    }
}

// Replaying one stream, the weights (NaN, negative, zero, huge) change nothing.
TEST(LabelPropagation, WeightsAreNeverRead) {
    std::mt19937_64 rng(3);
    std::vector<Edge> edges;
    for (int i = 0; i < 600; ++i) {
        edges.push_back({static_cast<WeightedGraph::Index>(rng() % 200),
                         static_cast<WeightedGraph::Index>(rng() % 200), 1.0f});
    }
    std::vector<Edge> reweighted = edges;
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), -3.0f, 0.0f, 1e30f};
    for (std::size_t i = 0; i < reweighted.size(); ++i) reweighted[i].weight = odd[i % 4];
    for (std::uint64_t seed : {1, 2, 3}) {
        morva::random::detail::seed_thread_generator(seed);
        const auto plain = propagate(graph_of(200, edges));
        morva::random::detail::seed_thread_generator(seed);
        EXPECT_EQ(propagate(graph_of(200, reweighted)), plain);
    }
}

// Two cliques joined through node 0, which has two parallel edges to clique A and one to clique B:
// in any state where no node wants to change, node 0 sits with A (two votes beat one).
TEST(LabelPropagation, ParallelEdgesCountOnceEach) {
    std::vector<Edge> edges{{0, 1, 1.0f}, {0, 1, 1.0f}, {0, 6, 1000.0f}};
    for (WeightedGraph::Index base : {1u, 6u}) {
        for (WeightedGraph::Index a = base; a < base + 5; ++a) {
            for (WeightedGraph::Index b = a + 1; b < base + 5; ++b) edges.push_back({a, b, 1.0f});
        }
    }
    const auto g = graph_of(11, edges);
    for (int run = 0; run < 200; ++run) {
        const auto labels = propagate(g);
        ASSERT_EQ(labels[0], labels[1]) << "run " << run;
    }
}

}  // namespace
