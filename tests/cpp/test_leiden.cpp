/*
 * Checks the Leiden detector against hand-worked small graphs, against rules on edge direction,
 * duplicate edges, zero iterations and out-of-range endpoints, and label for label against
 * reference_leiden on random and hand-picked graphs. graph_of and leiden turn an edge list into a
 * WeightedGraph and run detect_weighted with 100 iterations. reference_leiden alternates a
 * local-moving pass with a splitting step until a pass moves nothing or the iteration limit is
 * reached. It then relabels communities by the rank of their ids, so the order in which it makes
 * choices fixes the labels the detector must reproduce.
 */
#include "morva/src/community/leiden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using morva::LabelVector;
using morva::Leiden;
using morva::WeightedEdge;
using morva::WeightedGraph;

// Endpoints are narrowed to Index and weights to float, so a weight that a float cannot hold
// exactly is rounded before the detector sees it.
WeightedGraph graph_of(std::uint64_t n, const std::vector<WeightedEdge>& edges) {
    WeightedGraph g;
    g.add_nodes(n);
    for (const auto& e : edges) {
        g.add_edge(static_cast<WeightedGraph::Index>(e.source), static_cast<WeightedGraph::Index>(e.target),
                   static_cast<float>(e.weight));
    }
    return g;
}

// On an error the failure is recorded and an empty LabelVector is returned, so the test keeps
// running.
LabelVector leiden(std::uint64_t n, const std::vector<WeightedEdge>& edges, double resolution = 1.0) {
    auto result = Leiden{resolution, 100}.detect_weighted(graph_of(n, edges));
    EXPECT_TRUE(result.has_value());
    return result.value_or(LabelVector{});
}

// The detector written out plainly: adjacency lists of pairs, k_in by a full scan per candidate,
// candidates in order of first appearance (own community first), and the splitting step on a
// snapshot with a first-in-first-out list that admits repeats.
// `splits` counts the communities split.
LabelVector reference_leiden(std::uint64_t n, const std::vector<WeightedEdge>& edges, double resolution,
                             std::uint64_t max_iterations, int& splits) {
    // Each edge goes into both endpoints' lists, and two_m adds its weight twice, so two_m equals
    // the sum of all degrees; negative weights can bring it to zero.
    std::vector<std::vector<std::pair<std::uint64_t, double>>> adjacency(n);
    std::vector<double> degree(n, 0.0);
    double two_m = 0.0;
    for (const auto& e : edges) {
        adjacency[e.source].push_back({e.target, e.weight});
        adjacency[e.target].push_back({e.source, e.weight});
        degree[e.source] += e.weight;
        degree[e.target] += e.weight;
        two_m += e.weight + e.weight;
    }
    // Every node starts alone under its own index, sigma_tot[c] holds the total degree of
    // community c, and ids from next_id = n upward are kept for split-off pieces.
    std::vector<std::uint64_t> community(n);
    for (std::uint64_t i = 0; i < n; ++i) community[i] = i;
    std::vector<double> sigma_tot = degree;
    std::uint64_t next_id = n;
    const double m = two_m * 0.5;

    for (std::uint64_t iteration = 0; iteration < max_iterations; ++iteration) {
        std::deque<std::uint64_t> queue;
        // Every node is queued once per iteration; in_queue keeps a node from being queued twice
        // while it waits.
        std::vector<bool> in_queue(n, true);
        for (std::uint64_t i = 0; i < n; ++i) queue.push_back(i);
        bool moved = false;
        while (!queue.empty()) {
            const std::uint64_t i = queue.front();
            queue.pop_front();
            in_queue[i] = false;
            const std::uint64_t own = community[i];
            const double k_i = degree[i];
            // The own community comes first, so it sets the bar before any other candidate, and
            // ties between other candidates go to the one seen first.
            std::vector<std::uint64_t> candidates{own};
            for (const auto& [j, w] : adjacency[i]) {
                if (std::find(candidates.begin(), candidates.end(), community[j]) == candidates.end()) {
                    candidates.push_back(community[j]);
                }
            }
            // Node i's degree is taken out of its own community so that staying and moving are
            // scored the same way; it is put back just after, before any move.
            sigma_tot[own] -= k_i;
            std::uint64_t best = own;
            // With two_m zero the gain would divide by zero, so the node stays put.
            if (two_m != 0.0) {
                double best_gain = 0.0;
                for (std::uint64_t c : candidates) {
                    double k_in = 0.0;
                    for (const auto& [j, w] : adjacency[i]) {
                        if (community[j] == c) k_in += w;
                    }
                    // Path 0-1-2 with unit weights, m = 2, node 0: staying gives 0 - 0 = 0;
                    // community 1 gives 1/2 - 2*1*1/(4*2) = 0.25, which beats 0 + 1e-10, so node 0
                    // moves to 1.
                    const double gain = k_in / m - (sigma_tot[c] * resolution * k_i) / ((m + m) * m);
                    // Staying needs no margin, while a move must beat the best gain by more than
                    // 1e-10; best_gain starts at 0, so only a positive gain moves a node.
                    if (c == own) {
                        if (gain > best_gain) best_gain = gain;
                    } else if (gain > best_gain + 1e-10) {
                        best = c;
                        best_gain = gain;
                    }
                }
            }
            sigma_tot[own] += k_i;
            if (best != own) {
                community[i] = best;
                sigma_tot[own] -= k_i;
                sigma_tot[best] += k_i;
                moved = true;
                // Only neighbours of a moved node are requeued, which is why the pass ends once
                // nothing moves.
                for (const auto& [j, w] : adjacency[i]) {
                    if (!in_queue[j]) {
                        in_queue[j] = true;
                        queue.push_back(j);
                    }
                }
            }
        }
        // Splitting runs only after a pass that moved something.
        if (!moved) break;

        // Pieces are found from the snapshot, so ids handed out in this loop are never themselves
        // scanned as communities.
        const std::vector<std::uint64_t> snapshot = community;
        const std::set<std::uint64_t> ids(snapshot.begin(), snapshot.end());
        for (std::uint64_t id : ids) {
            std::vector<std::uint64_t> members;
            for (std::uint64_t i = 0; i < n; ++i) {
                if (snapshot[i] == id) members.push_back(i);
            }
            if (members.size() < 2) continue;
            std::set<std::uint64_t> member_set(members.begin(), members.end()), visited;
            std::vector<std::vector<std::uint64_t>> pieces;
            // Members are in ascending order, so the first piece holds the community's lowest node
            // and keeps the old id.
            for (std::uint64_t seed : members) {
                if (visited.count(seed)) continue;
                std::vector<std::uint64_t> piece;
                std::deque<std::uint64_t> fifo{seed};
                while (!fifo.empty()) {
                    const std::uint64_t u = fifo.front();
                    fifo.pop_front();
                    // Repeats may be queued; the visited check on pop drops them.
                    if (visited.count(u)) continue;
                    visited.insert(u);
                    piece.push_back(u);
                    for (const auto& [v, w] : adjacency[u]) {
                        if (member_set.count(v) && !visited.count(v)) fifo.push_back(v);
                    }
                }
                pieces.push_back(piece);
            }
            if (pieces.size() < 2) continue;
            ++splits;
            // With three pieces and next_id = 6, pieces 1 and 2 take ids 6 and 7 and next_id
            // becomes 8; their degrees move from the old id's total to the new ones.
            const std::uint64_t base = next_id;
            next_id = base + pieces.size() - 1;
            sigma_tot.resize(next_id, 0.0);
            for (std::size_t j = 1; j < pieces.size(); ++j) {
                for (std::uint64_t w : pieces[j]) {
                    sigma_tot[community[w]] -= degree[w];
                    community[w] = base + j - 1;
                    sigma_tot[base + j - 1] += degree[w];
                }
            }
        }
    }
    // Labels are ranks among the distinct ids in use: ids {3, 3, 6} give labels {0, 0, 1}, so a
    // piece with an id of n or more gets a late label.
    std::vector<std::uint64_t> distinct = community;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    LabelVector labels(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        labels[i] = std::lower_bound(distinct.begin(), distinct.end(), community[i]) - distinct.begin();
    }
    return labels;
}

// An empty graph is an EmptyInput error, while three isolated nodes each keep their own label.
TEST(Leiden, EmptyGraphFailsAndEdgelessGraphIsIdentity) {
    auto empty = Leiden{}.detect_weighted(WeightedGraph{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().is<morva::EmptyInput>());
    EXPECT_EQ(leiden(3, {}), (LabelVector{0, 1, 2}));
}

struct SmallCase {
    const char* name;
    std::uint64_t n;
    std::vector<WeightedEdge> edges;
    LabelVector expected;
};

class LeidenSmall : public ::testing::TestWithParam<SmallCase> {};

TEST_P(LeidenSmall, GivesExpectedLabels) {
    const auto& c = GetParam();
    EXPECT_EQ(leiden(c.n, c.edges), c.expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lambda names each instance after its case's name field; weights_cancel and zero_weight give
// two_m = 0, where the reference moves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeidenSmall,
    ::testing::Values(
        SmallCase{"self_loops_only", 3, {{0, 0, 1.0}, {2, 2, 5.0}}, {0, 1, 2}},
        SmallCase{"weights_cancel", 3, {{0, 1, 1.0}, {1, 2, -1.0}}, {0, 1, 2}},
        SmallCase{"zero_weight", 2, {{0, 1, 0.0}}, {0, 1}},
        SmallCase{"nan_weight", 3, {{0, 1, 1.0}, {1, 2, kNaN}}, {0, 1, 2}},
        SmallCase{"one_edge_three_nodes", 3, {{0, 1, 1.0}}, {0, 0, 1}},
        SmallCase{"path", 3, {{0, 1, 1.0}, {1, 2, 1.0}}, {0, 0, 0}},
        SmallCase{"star", 4, {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}}, {0, 0, 0, 0}},
        // Listed larger-first with no smaller-first twin: read as (0, 1) and (1, 2).
        SmallCase{"larger_first_only", 3, {{1, 0, 1.0}, {2, 1, 1.0}}, {0, 0, 0}},
        SmallCase{"two_triangles",
                  6,
                  {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 1.0}, {3, 4, 1.0}, {4, 5, 1.0}, {3, 5, 1.0}},
                  {0, 0, 0, 1, 1, 1}},
        SmallCase{"two_triangles_bridged",
                  6,
                  {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 1.0}, {3, 4, 1.0}, {4, 5, 1.0}, {3, 5, 1.0}, {2, 3, 1.0}},
                  {0, 0, 0, 1, 1, 1}},
        // Node 2 leaves {1, 2}'s community's other part behind during the pass; the split-off piece
        // {1, 2} takes an id of n or more and therefore the last label.
        SmallCase{"split_piece_labelled_last",
                  6,
                  {{2, 3, 3.0}, {4, 5, 2.0}, {3, 4, 4.0}, {0, 3, 2.0}, {0, 5, 1.0}, {3, 4, 6.0}, {1, 2, 1.0},
                   {4, 5, 1.0}},
                  {0, 2, 2, 1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two triangles with node 6 tied to triangle A through (0, 6) and to triangle B through (3, 6) at 1.5:
// node 6 joins A only when the link to A counts twice.
std::vector<WeightedEdge> tug_of_war(std::vector<WeightedEdge> links_to_a) {
    // Triangles {0, 1, 2} and {3, 4, 5} plus the 1.5 link from 3 to node 6; callers add the links
    // from 6 to triangle A.
    std::vector<WeightedEdge> edges{{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 1.0}, {3, 4, 1.0},
                                    {4, 5, 1.0}, {3, 5, 1.0}, {3, 6, 1.5}};
    edges.insert(edges.end(), links_to_a.begin(), links_to_a.end());
    return edges;
}

// A single unit link to node 0 loses to the 1.5 link, so node 6 sides with node 3; weight 2 tips
// it to node 0.
TEST(Leiden, EdgeDirectionsAndCopiesCountAsDocumented) {
    const auto once = leiden(7, tug_of_war({{0, 6, 1.0}}));
    EXPECT_EQ(once[6], once[3]);
    // (0, 6) with (6, 0) is one edge; (6, 0) alone is read as (0, 6).
    EXPECT_EQ(leiden(7, tug_of_war({{0, 6, 1.0}, {6, 0, 1.0}})), once);
    EXPECT_EQ(leiden(7, tug_of_war({{6, 0, 1.0}})), once);
    // Two copies of (0, 6) weigh as one edge of weight 2, and so do two copies of (6, 0).
    const auto twice = leiden(7, tug_of_war({{0, 6, 1.0}, {0, 6, 1.0}}));
    EXPECT_EQ(twice[6], twice[0]);
    EXPECT_EQ(leiden(7, tug_of_war({{0, 6, 2.0}})), twice);
    EXPECT_EQ(leiden(7, tug_of_war({{6, 0, 1.0}, {6, 0, 1.0}})), twice);
}

// With no iterations allowed, no pass runs and the labels stay the identity.
TEST(Leiden, ZeroIterationsGiveIdentity) {
    auto result = Leiden{1.0, 0}.detect_weighted(graph_of(3, {{0, 1, 1.0}, {1, 2, 1.0}}));
    EXPECT_EQ(result.value(), (LabelVector{0, 1, 2}));
}

// Node index 3 is outside a three-node graph; detect_from_edges throws here rather than returning
// an error.
TEST(Leiden, EndpointBeyondNodeCountIsRefused) {
    const std::vector<WeightedEdge> edges{{0, 3, 1.0}};
    EXPECT_THROW((void)Leiden{}.detect_from_edges(3, edges), std::logic_error);
}

// Random multigraphs (parallel edges, a few negative weights) compared label for label with the plain
// version, which pins the one-pass k_in sums, the candidate order and the splitting step.
TEST(Leiden, MatchesPlainVersionOnRandomGraphs) {
    // A fixed seed makes every trial reproducible; splits only gathers the reference's count here.
    std::mt19937_64 rng(12345);
    int splits = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // n lies in [2, 61] and at most 3n - 1 edges are drawn; self-loops are dropped and
        // endpoints ordered smaller-first.
        const std::uint64_t n = 2 + rng() % 60;
        const std::uint64_t m = rng() % (3 * n);
        std::vector<WeightedEdge> edges;
        for (std::uint64_t e = 0; e < m; ++e) {
            std::uint64_t a = rng() % n, b = rng() % n;
            if (a == b) continue;
            if (a > b) std::swap(a, b);
            // The weight lies in [0.25, 4.246] and is rounded through float so that both versions
            // see exactly the same value.
            double w = static_cast<double>(static_cast<float>(0.25 + (rng() % 1000) / 250.0));
            if (rng() % 20 == 0) w = -w;
            edges.push_back({a, b, w});
        }
        // Trials cycle through resolutions 0.5, 1 and 2.
        const double resolution = trial % 3 == 0 ? 0.5 : (trial % 3 == 1 ? 1.0 : 2.0);
        const auto got = Leiden{resolution, 100}.detect_from_edges(n, edges).value();
        const auto expected = reference_leiden(n, edges, resolution, 100, splits);
        ASSERT_EQ(got, expected) << "trial " << trial;
        // Several runs must also agree with each other.
        ASSERT_EQ((Leiden{resolution, 100}.detect_from_edges(n, edges).value()), got);
    }
}

// Local moving rarely leaves a community disconnected; these graphs (found by search) do.
TEST(Leiden, MatchesPlainVersionWhereCommunitiesSplit) {
    // The first graph is the split_piece_labelled_last case.
    const std::vector<std::pair<std::uint64_t, std::vector<WeightedEdge>>> graphs{
        {6, {{2, 3, 3}, {4, 5, 2}, {3, 4, 4}, {0, 3, 2}, {0, 5, 1}, {3, 4, 6}, {1, 2, 1}, {4, 5, 1}}},
        {8, {{1, 7, 7}, {2, 5, 6}, {2, 4, 4}, {5, 7, 8}, {5, 7, 9}, {0, 3, 2}, {1, 5, 2}, {2, 5, 5},
             {5, 6, 9}, {3, 5, 7}, {1, 5, 5}, {6, 7, 1}}},
    };
    for (const auto& [n, edges] : graphs) {
        int splits = 0;
        const auto expected = reference_leiden(n, edges, 1.0, 100, splits);
        // This confirms the reference really split a community, so the splitting step is compared
        // and not merely skipped.
        EXPECT_GT(splits, 0);
        EXPECT_EQ(Leiden{}.detect_from_edges(n, edges).value(), expected);
    }
}

}  // namespace
