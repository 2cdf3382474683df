#include "morva/src/community/knn_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "halvern/src/hnsw/graph.h"

namespace morva {

namespace {

constexpr std::uint64_t kLayerZeroBound = 16;
// 1 / ln 16: a node reaches level l or higher with probability 16^-l.
constexpr double kLevelMultiplier = 0.36067376022224085;
constexpr float kWeightFloor = 0.001f;

Error index_error(const halvern::RetrieveError& e) { return Other{e.message()}; }

std::uint64_t saturating_double(std::uint64_t k) {
    return k > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * k;
}

// Similarity of a hit: 1 - d, floored at 0.001 in float32; a NaN gets the floor too.
float edge_weight(float distance) {
    const float similarity = 1.0f - distance;
    return similarity > kWeightFloor ? similarity : kWeightFloor;
}

// The index over the rows, which it takes over under doc ids 0 to n - 1 (row numbers past the u32
// range are refused before they could wrap).
Result<halvern::HNSWIndex> build_index(halvern::VectorStore rows, const KnnGraphConfig& config) {
    const halvern::HNSWParams params{config.m, kLayerZeroBound, kLevelMultiplier, config.ef_construction};
    auto index = halvern::HNSWIndex::with_params(rows.dimension(), params);
    if (!index) return fail(index_error(index.error()));
    if (auto added = index->add_rows(std::move(rows)); !added) return fail(index_error(added.error()));
    if (auto built = index->build(); !built) return fail(index_error(built.error()));
    return std::move(*index);
}

}  // namespace

EmbeddingRows::EmbeddingRows(std::size_t rows, std::size_t dimension) {
    if (rows == 0) return;
    store_ = halvern::VectorStore(dimension);
    store_.append_rows(rows);
    rows_ = rows;
}

void EmbeddingRows::append_row(std::span<const float> row) {
    if (rows_ == 0) store_ = halvern::VectorStore(row.size());
    if (row.size() == store_.dimension()) {
        store_.append(row);
    } else if (!odd_length_) {
        odd_length_ = row.size();
    }
    ++rows_;
}

void EmbeddingRows::end_row() {
    append_row(pending_);
    pending_.clear();
}

halvern::VectorStore EmbeddingRows::take_store() {
    halvern::VectorStore store = std::move(store_);
    store_ = halvern::VectorStore(0);
    rows_ = 0;
    odd_length_.reset();
    return store;
}

Result<WeightedGraph> knn_graph_from_embeddings(EmbeddingRows rows, std::uint64_t k) {
    return knn_graph_with_config(std::move(rows), KnnGraphConfig{k});
}

Result<WeightedGraph> knn_graph_with_config(EmbeddingRows rows, const KnnGraphConfig& config) {
    if (rows.empty()) return fail(EmptyInput{});
    if (rows.odd_length()) return fail(DimensionMismatch{rows.dimension(), *rows.odd_length()});
    const std::uint64_t n = rows.size();
    const std::uint64_t k_eff = std::min(config.k, n - 1);

    auto index = build_index(rows.take_store(), config);
    if (!index) return fail(index.error());

    WeightedGraph graph;
    graph.add_nodes(n);
    graph.reserve_edges(n * k_eff);
    // The beam follows the requested k, not k_eff; the index caps it at n.
    const std::uint64_t ef = std::max(saturating_double(config.k), config.ef_construction / 2);
    std::vector<halvern::SearchHit> hits;
    // Each row's beam also starts at the row's own node: a row that is its own strict nearest (a unit
    // row without a duplicate) is then always among its own hits, and a row that the descent would
    // leave out of reach (one with few or no links towards it) is still searched from where it lies.
    for (std::size_t i = 0; i < n; ++i) {
        const auto doc_id = static_cast<std::uint32_t>(i);
        if (auto searched = index->search_with_entry_into(index->vectors().row(i), doc_id, k_eff + 1, ef, hits);
            !searched) {
            return fail(index_error(searched.error()));
        }
        for (const halvern::SearchHit& hit : hits) {
            if (hit.doc_id == i) continue;
            graph.add_edge(static_cast<WeightedGraph::Index>(i), hit.doc_id, edge_weight(hit.distance));
        }
    }
    return graph;
}

}  // namespace morva
