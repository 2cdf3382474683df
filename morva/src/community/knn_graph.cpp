#include "morva/src/community/knn_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "halvern/src/hnsw/graph.h"
#include "morva/src/community/copy_groups.h"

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

// Past this squared norm a row's float32 dot products could overflow. Every partial sum of a float32
// dot product of rows a and b of d values, in any order of summation, is within (1 + g) |a||b| of zero,
// where g = d 2^-24 / (1 - d 2^-24) is at most 1 for rows of up to 2^23 values; with |a|^2 and |b|^2
// at most 2^126 every partial sum then stays within 2^127, half the float32 range.
constexpr double kLargestSquaredNorm = 0x1p126;

double squared_norm(std::span<const float> row) {
    double sums[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    for (; j + 4 <= row.size(); j += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) sums[lane] += double{row[j + lane]} * row[j + lane];
    }
    for (; j < row.size(); ++j) sums[0] += double{row[j]} * row[j];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// The first row, holding no NaN, whose squared norm exceeds kLargestSquaredNorm.
std::optional<std::size_t> first_oversized_row(const EmbeddingRows& rows) {
    if (rows.dimension() == 0) return std::nullopt;  // there may be very many empty rows
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row holding NaN has a NaN norm and passes: its distances are NaN and its weights the floor.
        if (squared_norm(rows.row(i)) > kLargestSquaredNorm) return i;
    }
    return std::nullopt;
}

// The index over the first row of every copy group, under the group's number as doc id. Rows past the
// u32 range are refused by the index before they are grouped, so no number can wrap.
Result<halvern::HNSWIndex> build_index(halvern::VectorStore rows, CopyGroups& groups, const KnnGraphConfig& config) {
    const halvern::HNSWParams params{config.m, kLayerZeroBound, kLevelMultiplier, config.ef_construction};
    auto index = halvern::HNSWIndex::with_params(rows.dimension(), params);
    if (!index) return fail(index_error(index.error()));
    if (rows.size() <= halvern::HNSWIndex::kMaxVectors) {
        groups = group_copies(rows);
        if (groups.count() < rows.size()) rows.keep_rows(groups.first_rows());
    }
    if (auto added = index->add_rows(std::move(rows)); !added) return fail(index_error(added.error()));
    if (auto built = index->build(); !built) return fail(index_error(built.error()));
    return std::move(*index);
}

// Writes each row's edges: the hits of its group's search, each standing for every row of its group in
// row order, with the row's own group placed at its own distance ahead of other rows at that distance:
// the row itself, then its copies. Of these the first k_eff + 1 count, the row itself among them.
class EdgeWriter {
public:
    EdgeWriter(WeightedGraph& graph, const CopyGroups& groups, std::uint64_t k_eff)
        : graph_(graph), groups_(groups), k_eff_(k_eff) {}

    void write(std::uint32_t row, float own_distance, std::span<const halvern::SearchHit> hits) {
        const std::uint32_t own = groups_.group_of(row);
        places_ = k_eff_ + 1;
        bool own_placed = false;
        for (const halvern::SearchHit& hit : hits) {
            if (places_ == 0) return;
            if (hit.doc_id == own) continue;
            if (!own_placed && !halvern::ranks_before(hit.distance, own_distance)) {
                write_own_group(row, own, own_distance);
                own_placed = true;
            }
            write_group(row, hit.doc_id, edge_weight(hit.distance));
        }
        if (!own_placed) write_own_group(row, own, own_distance);
    }

private:
    void write_own_group(std::uint32_t row, std::uint32_t group, float own_distance) {
        if (places_ == 0) return;
        --places_;  // the row itself
        write_group(row, group, edge_weight(own_distance));
    }

    void write_group(std::uint32_t row, std::uint32_t group, float weight) {
        for (const std::uint32_t target : groups_.members(group)) {
            if (places_ == 0) return;
            if (target == row) continue;
            graph_.add_edge(row, target, weight);
            --places_;
        }
    }

    WeightedGraph& graph_;
    const CopyGroups& groups_;
    std::uint64_t k_eff_;
    std::uint64_t places_ = 0;
};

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
    if (auto row = first_oversized_row(rows)) return fail(OversizedRow{*row});
    const std::uint64_t n = rows.size();
    const std::uint64_t k_eff = std::min(config.k, n - 1);

    CopyGroups groups;
    auto index = build_index(rows.take_store(), groups, config);
    if (!index) return fail(index.error());

    WeightedGraph graph;
    graph.add_nodes(n);
    graph.reserve_edges(n * k_eff);
    // The beam follows the requested k, not k_eff; the index caps it at n.
    const std::uint64_t ef = std::max(saturating_double(config.k), config.ef_construction / 2);
    EdgeWriter writer(graph, groups, k_eff);
    // The hits of a group of several rows, kept from its first row's search for the rows after it.
    struct Kept {
        std::size_t start = 0, count = 0;
    };
    std::vector<Kept> kept_of(groups.count());
    std::vector<halvern::SearchHit> kept;
    std::vector<halvern::SearchHit> hits;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t group = groups.group_of(i);
        const std::span<const float> query = index->vectors().row(group);
        const float own_distance = halvern::distance(query, query);
        const bool shared = groups.members(group).size() > 1;
        if (shared && groups.members(group).front() != i) {
            const Kept& k = kept_of[group];
            writer.write(static_cast<std::uint32_t>(i), own_distance,
                         std::span<const halvern::SearchHit>(kept).subspan(k.start, k.count));
            continue;
        }
        // Each group's beam also starts at the group's own node: a row that is its own strict nearest
        // is then among its own hits, and a node that the descent would leave out of reach (one with
        // few or no links towards it) is still searched from where it lies.
        if (auto searched = index->search_with_entry_into(query, group, k_eff + 1, ef, hits); !searched) {
            return fail(index_error(searched.error()));
        }
        if (shared) {
            kept_of[group] = {kept.size(), hits.size()};
            kept.insert(kept.end(), hits.begin(), hits.end());
        }
        writer.write(static_cast<std::uint32_t>(i), own_distance, hits);
    }
    return graph;
}

}  // namespace morva
