#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "halvern/src/hnsw/graph.h"
#include "halvern/src/hnsw/level.h"
#include "morva/src/community/copy_groups.h"
#include "morva/src/community/knn_graph.h"
#include "tests/cpp/unit_rows.h"

namespace {

using morva::EmbeddingRows;
using Edge = std::tuple<std::uint32_t, std::uint32_t, float>;

EmbeddingRows rows_of(const std::vector<std::vector<float>>& rows) {
    EmbeddingRows out;
    for (const auto& row : rows) out.append_row(row);
    return out;
}

// The same rows value by value, as the sequence converter writes them.
EmbeddingRows pushed_rows_of(const std::vector<std::vector<float>>& rows) {
    EmbeddingRows out;
    for (const auto& row : rows) {
        for (float x : row) out.push_value(x);
        out.end_row();
    }
    return out;
}

// The same rows written in place, as the array converter writes them; all rows have row 0's length.
EmbeddingRows shaped_rows_of(const std::vector<std::vector<float>>& rows) {
    EmbeddingRows out(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), out.row_values(i).begin());
    return out;
}

std::vector<Edge> edges_of(const morva::WeightedGraph& graph) {
    std::vector<Edge> out;
    for (const auto& e : graph.edges()) out.emplace_back(e.source, e.target, e.weight);
    return out;
}

TEST(KnnGraph, ErrorsInOrder) {
    auto empty = morva::knn_graph_from_embeddings(EmbeddingRows{}, 10);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty input provided");

    EXPECT_EQ(morva::knn_graph_from_embeddings(EmbeddingRows(0, 5), 10).error().message(), "empty input provided");

    const std::vector<std::vector<float>> ragged{{1, 0}, {0, 1}, {0, 1, 0}, {1}};
    for (auto rows : {rows_of(ragged), pushed_rows_of(ragged)}) {
        auto uneven = morva::knn_graph_from_embeddings(std::move(rows), 10);
        ASSERT_FALSE(uneven);
        ASSERT_TRUE(uneven.error().is<morva::DimensionMismatch>());
        EXPECT_EQ(uneven.error().message(), "dimension mismatch: expected 2, found 3");
    }

    for (auto rows : {rows_of({{}}), rows_of({{}, {}, {}}), pushed_rows_of({{}, {}}), EmbeddingRows(3, 0)}) {
        auto flat = morva::knn_graph_from_embeddings(rows, 10);
        ASSERT_FALSE(flat);
        ASSERT_TRUE(flat.error().is<morva::Other>());
        EXPECT_EQ(flat.error().message(), "invalid parameter: dimension must be > 0");
    }
    // A row too large for float32 similarities, after the length check; a NaN row is no such row.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto oversized = morva::knn_graph_from_embeddings(rows_of({{1, 0}, {nan, 1e30f}, {0, 1e30f}}), 10);
    ASSERT_FALSE(oversized);
    ASSERT_TRUE(oversized.error().is<morva::OversizedRow>());
    EXPECT_EQ(oversized.error().message(),
              "embedding row 2 is too large: its squared norm exceeds 2**126, so its float32 similarities could overflow");
    EXPECT_TRUE(morva::knn_graph_from_embeddings(rows_of({{1, 0}, {0, 0x1p63f}}), 10));
    EXPECT_EQ(morva::knn_graph_from_embeddings(rows_of({{1e30f, 0}, {0, 1, 0}}), 10).error().message(),
              "dimension mismatch: expected 2, found 3");

    // A zero-length row after others is a mismatch, found by the length check first.
    for (auto rows : {rows_of({{1, 0}, {}}), pushed_rows_of({{1, 0}, {}, {1}})}) {
        auto late_empty = morva::knn_graph_from_embeddings(std::move(rows), 10);
        ASSERT_FALSE(late_empty);
        EXPECT_EQ(late_empty.error().message(), "dimension mismatch: expected 2, found 0");
    }
}

TEST(CopyGroups, EqualValuesGroupAndNaNRowsStandAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> rows{
        {1, 0.0f, 2}, {1, -0.0f, 2}, {nan, 0, 0}, {nan, 0, 0}, {1, 0, 3}, {inf, 0, 0}, {1, 0, 2}, {inf, -0.0f, 0},
        {2, 1, 0},
    };
    halvern::VectorStore store(3);
    for (const auto& row : rows) store.append(row);
    const morva::CopyGroups groups = morva::group_copies(store);
    using Ids = std::vector<std::uint32_t>;
    const std::vector<Ids> want{{0, 1, 6}, {2}, {3}, {4}, {5, 7}, {8}};
    ASSERT_EQ(groups.count(), want.size());
    for (std::size_t g = 0; g < want.size(); ++g) {
        const auto members = groups.members(g);
        EXPECT_EQ(Ids(members.begin(), members.end()), want[g]) << "group " << g;
        for (std::uint32_t row : want[g]) EXPECT_EQ(groups.group_of(row), g);
    }
    EXPECT_EQ(groups.first_rows(), (std::vector<std::uint64_t>{0, 2, 3, 4, 5, 8}));
}

// A row's copies come first among its edges, at one weight, and every row gets k_eff edges whatever the
// levels; a group larger than k links only inside itself. Rows 0, 5, 9 ... are one row 40 times over.
TEST(KnnGraph, CopiesComeFirst) {
    auto rows = random_unit_rows(400, 8, 11);
    std::vector<std::uint32_t> group;
    for (std::uint32_t i = 0; i < rows.size() && group.size() < 40; i += 5) group.push_back(i);
    for (std::uint32_t i : group) rows[i] = rows[0];
    for (std::uint64_t k : {10u, 50u}) {
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            halvern::detail::seed_level_generator(seed);
            auto graph = morva::knn_graph_from_embeddings(rows_of(rows), k).value();
            std::vector<std::vector<Edge>> by_source(rows.size());
            for (const auto& e : graph.edges()) by_source[e.source].emplace_back(e.source, e.target, e.weight);
            for (const auto& edges : by_source) ASSERT_EQ(edges.size(), k);
            for (std::uint32_t i : group) {
                const auto& edges = by_source[i];
                const std::size_t copies = std::min<std::size_t>(k, group.size() - 1);
                for (std::size_t j = 0; j < edges.size(); ++j) {
                    const bool in_group = std::ranges::find(group, std::get<1>(edges[j])) != group.end();
                    EXPECT_EQ(in_group, j < copies) << "row " << i << " edge " << j << " k " << k;
                    if (j < copies) {
                        EXPECT_EQ(std::get<2>(edges[j]), std::get<2>(edges[0]));
                    }
                }
            }
        }
    }
}

halvern::HNSWIndex index_over(const std::vector<std::vector<float>>& rows) {
    auto index = halvern::HNSWIndex::with_params(rows[0].size(), {16, 16, 0.36067376022224085, 100}).value();
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(index.add_slice(static_cast<std::uint32_t>(i), rows[i]));
    EXPECT_TRUE(index.build());
    return index;
}

// The builder read literally: an index filled by add_slice with copies of the rows, each row searched
// with its own node as a second entry of the beam.
std::vector<Edge> literal_knn_graph(const std::vector<std::vector<float>>& rows, std::uint64_t k) {
    auto index = index_over(rows);
    const std::uint64_t k_eff = std::min<std::uint64_t>(k, rows.size() - 1);
    std::vector<Edge> edges;
    std::vector<halvern::SearchHit> hits;
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(index.search_with_entry_into(rows[i], i, k_eff + 1, std::max<std::uint64_t>(2 * k, 50), hits));
        for (const auto& hit : hits) {
            if (hit.doc_id != i) edges.emplace_back(i, hit.doc_id, std::max(1.0f - hit.distance, 0.001f));
        }
    }
    return edges;
}

TEST(KnnGraph, SameEdgesWhicheverWayTheRowsArrive) {
    // Dimensions below, at and past a cache line, so that rows are padded in different ways.
    for (std::size_t dim : {3u, 16u, 37u}) {
        const auto rows = random_unit_rows(700, dim, dim);
        halvern::detail::seed_level_generator(5);
        const std::vector<Edge> want = literal_knn_graph(rows, 10);
        ASSERT_EQ(want.size(), 700u * 10u);
        for (auto make : {rows_of, pushed_rows_of, shaped_rows_of}) {
            halvern::detail::seed_level_generator(5);
            auto graph = morva::knn_graph_from_embeddings(make(rows), 10);
            ASSERT_TRUE(graph);
            EXPECT_EQ(edges_of(*graph), want) << "dim " << dim;
        }
    }
}

// Unit rows in tight clusters: inside a cluster every row is about as near to every other, so cut lists
// leave some rows without links towards them, and a search that only descends from the top misses them.
std::vector<std::vector<float>> clustered_unit_rows(std::size_t n, std::size_t dim, std::size_t clusters,
                                                    float noise, std::uint64_t seed) {
    const auto centres = random_unit_rows(clusters, dim, seed);
    std::mt19937_64 rng(seed + 1);
    std::normal_distribution<float> normal(0.0f, noise);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> row = centres[i % clusters];
        float norm = 0;
        for (float& x : row) {
            x += normal(rng);
            norm += x * x;
        }
        for (float& x : row) x /= std::sqrt(norm);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Each row's search also starts at the row's own node, so a distinct unit row, its own strict nearest,
// is always among its hits, whatever the levels: no node gets the k + 1 edges of a missed row. (On these
// rows a search that only descends from the top misses about two rows in 10^4.)
TEST(KnnGraph, EveryUnitRowFindsItself) {
    const auto rows = clustered_unit_rows(3000, 128, 10, 0.5f, 7);
    const std::uint64_t k = 10;
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        halvern::detail::seed_level_generator(seed);
        auto graph = morva::knn_graph_from_embeddings(rows_of(rows), k).value();
        std::vector<std::size_t> degree(rows.size());
        for (const auto& e : graph.edges()) {
            ASSERT_NE(e.source, e.target);
            ++degree[e.source];
        }
        for (std::uint32_t i = 0; i < rows.size(); ++i) ASSERT_EQ(degree[i], k) << "seed " << seed << " row " << i;
    }
}

TEST(KnnGraph, SmallGraphs) {
    const float floor = 0.001f;
    struct Case {
        std::vector<std::vector<float>> rows;
        std::uint64_t k;
        std::vector<Edge> edges;
    } cases[] = {
        {{{0.6f, 0.8f}}, 10, {}},                                        // one row: only itself
        {{{1, 0}, {0, 1}, {0.6f, 0.8f}}, 0, {}},                         // k = 0: the self hit only
        {{{1, 0}, {0.6f, 0.8f}}, 10, {{0, 1, 0.6f}, {1, 0, 0.6f}}},      // k_eff = 1
        {{{1, 0}, {-1, 0}}, 10, {{0, 1, floor}, {1, 0, floor}}},         // opposite rows get the floor
        {{{1, 0}, {0.6f, 0.8f}}, std::numeric_limits<std::uint64_t>::max(), {{0, 1, 0.6f}, {1, 0, 0.6f}}},
        {{{1, 0}, {0.6f, 0.8f}}, std::uint64_t{1} << 63, {{0, 1, 0.6f}, {1, 0, 0.6f}}},
        // Rows not of unit length: rows 1 and 2 are both nearer to row 0 than row 0 itself, so node 0
        // gets k_eff + 1 edges.
        {{{1, 0}, {3, 0}}, 1, {{0, 1, 3.0f}, {1, 0, 3.0f}}},
        {{{1, 0}, {3, 0}, {2, 0}}, 1, {{0, 1, 3.0f}, {0, 2, 2.0f}, {1, 2, 6.0f}, {2, 1, 6.0f}}},
    };
    for (const Case& c : cases) {
        auto graph = morva::knn_graph_from_embeddings(rows_of(c.rows), c.k);
        ASSERT_TRUE(graph) << graph.error().message();
        EXPECT_EQ(graph->node_count(), c.rows.size());
        EXPECT_EQ(edges_of(*graph), c.edges) << "k " << c.k << " rows " << c.rows.size();
    }
}

TEST(KnnGraph, CompleteWhenKReachesN) {
    const auto rows = random_unit_rows(9, 5, 1);
    for (std::uint64_t k : {8u, 9u, 1000u}) {
        auto graph = morva::knn_graph_from_embeddings(rows_of(rows), k).value();
        ASSERT_EQ(graph.edge_count(), 9u * 8u);
        std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
        std::uint32_t last_source = 0;
        for (const auto& e : graph.edges()) {
            EXPECT_NE(e.source, e.target);
            EXPECT_GE(e.source, last_source);  // grouped by source
            last_source = e.source;
            pairs.emplace(e.source, e.target);
        }
        EXPECT_EQ(pairs.size(), 72u);
    }
}

TEST(KnnGraph, NaNRowGetsFloorWeightsAndLeavesOthersAlone) {
    auto rows = random_unit_rows(12, 4, 3);
    auto reference = morva::knn_graph_from_embeddings(rows_of(rows), 3).value();
    rows.push_back({std::numeric_limits<float>::quiet_NaN(), 0, 0, 0});
    auto graph = morva::knn_graph_from_embeddings(rows_of(rows), 3).value();
    std::vector<Edge> clean;
    for (const auto& e : graph.edges()) {
        if (e.source == 12 || e.target == 12) {
            EXPECT_EQ(e.weight, 0.001f);
        } else {
            clean.emplace_back(e.source, e.target, e.weight);
        }
    }
    // Small graphs are searched exhaustively: the NaN row ranks last and changes no other row's list.
    EXPECT_EQ(clean, edges_of(reference));
    std::size_t from_nan = 0;
    for (const auto& e : graph.edges()) from_nan += e.source == 12;
    // Its own row is a NaN hit like any other, so it may or may not be among its k + 1 hits.
    EXPECT_GE(from_nan, 3u);
    EXPECT_LE(from_nan, 4u);
}

}  // namespace
