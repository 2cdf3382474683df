#include "morva/src/community/label_prop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "halvern/src/random.h"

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

// The detector written out plainly: every node visited in every pass, votes in a list in order of
// first sight (neighbours in edge order), one draw among tied leaders. Given the same stream it must
// make the same choices as the detector, which skips nodes that cannot change.
LabelVector reference_propagate(std::uint64_t n, const std::vector<Edge>& edges, std::uint64_t max_iterations,
                                halvern::random::Generator& rng) {
    std::vector<std::vector<std::uint64_t>> neighbours(n);
    for (const auto& e : edges) {
        neighbours[e.source].push_back(e.target);
        if (e.source != e.target) neighbours[e.target].push_back(e.source);
    }
    std::vector<std::uint64_t> labels(n);
    for (std::uint64_t i = 0; i < n; ++i) labels[i] = i;
    for (std::uint64_t pass = 0; pass < max_iterations; ++pass) {
        std::vector<std::uint32_t> order(n);
        for (std::uint64_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        if (n > 1) rng.shuffle(std::span<std::uint32_t>(order));
        bool changed = false;
        for (auto u : order) {
            std::vector<std::pair<std::uint64_t, int>> votes;
            for (auto v : neighbours[u]) {
                auto it = std::find_if(votes.begin(), votes.end(), [&](auto& p) { return p.first == labels[v]; });
                if (it == votes.end()) votes.push_back({labels[v], 1});
                else ++it->second;
            }
            if (votes.empty()) continue;
            int best = 0;
            for (auto& [label, count] : votes) best = std::max(best, count);
            std::vector<std::uint64_t> candidates;
            for (auto& [label, count] : votes) {
                if (count == best) candidates.push_back(label);
            }
            const auto chosen = candidates.size() == 1 ? candidates[0] : candidates[rng.uniform_below(candidates.size())];
            if (chosen != labels[u]) {
                labels[u] = chosen;
                changed = true;
            }
        }
        if (!changed) break;
    }
    return morva::compact_relabel(labels);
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
        halvern::random::detail::seed_thread_generator(99);
        EXPECT_EQ(propagate(graph_of(c.n, c.edges), c.max_iterations), c.expected);
        const bool stream_moved = halvern::random::thread_generator().next() != halvern::random::Generator(99).next();
        EXPECT_EQ(stream_moved, c.draws);
    }
}

TEST(LabelPropagation, MatchesPlainVersionOnOneStream) {
    std::mt19937_64 shape(17);
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint64_t n = 1 + shape() % 80;
        std::vector<Edge> edges;
        const std::uint64_t m = shape() % (4 * n);
        for (std::uint64_t e = 0; e < m; ++e) {
            edges.push_back({static_cast<WeightedGraph::Index>(shape() % n),
                             static_cast<WeightedGraph::Index>(shape() % n), 1.0f});
        }
        const std::uint64_t max_iterations = trial % 10 == 0 ? 3 : 100;  // some runs end on the budget
        halvern::random::Generator rng(trial);
        const auto expected = reference_propagate(n, edges, max_iterations, rng);
        halvern::random::detail::seed_thread_generator(trial);
        ASSERT_EQ(propagate(graph_of(n, edges), max_iterations), expected) << "trial " << trial;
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
        halvern::random::detail::seed_thread_generator(seed);
        const auto plain = propagate(graph_of(200, edges));
        halvern::random::detail::seed_thread_generator(seed);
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
