/*
 * Implements the HNSWIndex lifecycle: with_params checks the settings, add_slice, add and add_rows
 * append vectors and draw each one's level, build runs construct_graph once and records the entry
 * point. Searches check the query, walk greedily down the upper layers, run a layer-0 beam into
 * found_ and copy the first k results out as doc ids. scratch_ and found_ are shared by every
 * search, so searches on one index run one at a time.
 */
#include "halvern/src/hnsw/graph.h"

#include <algorithm>
#include <string>

#include "halvern/src/hnsw/level.h"

namespace halvern {

Result<HNSWIndex> HNSWIndex::with_params(std::uint64_t dimension, const HNSWParams& params) {
    if (dimension == 0) return fail(InvalidParameter{"dimension must be > 0"});
    if (params.m == 0 || params.m_max == 0) return fail(InvalidParameter{"m and m_max must be greater than 0"});
    return HNSWIndex(dimension, params);
}

Status HNSWIndex::add_slice(std::uint32_t doc_id, std::span<const float> values) {
    if (built_) return fail(InvalidParameter{"cannot add vectors after index is built"});
    // internal_id also answers for ids 0 to taken_rows_ - 1, so after add_rows of n rows any doc
    // id below n is refused here as a duplicate.
    if (internal_id(doc_id)) {
        return fail(InvalidParameter{"duplicate doc_id " + std::to_string(doc_id) +
                                     " (doc_id must be unique within an index)"});
    }
    if (values.size() != dimension()) return fail(DimensionMismatch{values.size(), dimension()});
    // With fewer than kMaxVectors stored, the new internal id, the current count, still fits in a
    // u32.
    if (num_vectors() >= kMaxVectors) {
        return fail(InvalidParameter{"index cannot hold more than " + std::to_string(kMaxVectors) + " vectors"});
    }
    // The new internal id is the current count; the appends below keep doc_ids_, vectors_ and
    // levels_ indexed by it, and doc_index_ maps the doc id back to it.
    const std::uint8_t level = draw_level(params_.level_multiplier);
    const auto id = static_cast<std::uint32_t>(num_vectors());
    doc_index_.emplace(doc_id, id);
    doc_ids_.push_back(doc_id);
    vectors_.append(values);
    levels_.push_back(level);
    return {};
}

Status HNSWIndex::add(std::uint32_t doc_id, std::vector<float> vector) { return add_slice(doc_id, vector); }

Status HNSWIndex::add_rows(VectorStore rows) {
    if (built_) return fail(InvalidParameter{"cannot add vectors after index is built"});
    if (num_vectors() != 0) return fail(InvalidParameter{"rows can only be taken over by an empty index"});
    if (rows.dimension() != dimension()) return fail(DimensionMismatch{rows.dimension(), dimension()});
    if (rows.size() > kMaxVectors) {
        return fail(InvalidParameter{"index cannot hold more than " + std::to_string(kMaxVectors) + " vectors"});
    }
    const auto n = static_cast<std::size_t>(rows.size());
    levels_.reserve(n);
    doc_ids_.reserve(n);
    // Doc ids equal row indices and levels are drawn in row order, matching n add_slice calls; no
    // doc_index_ entries are made, since internal_id compares with taken_rows_ instead.
    for (std::size_t i = 0; i < n; ++i) {
        levels_.push_back(draw_level(params_.level_multiplier));
        doc_ids_.push_back(static_cast<std::uint32_t>(i));
    }
    vectors_ = std::move(rows);
    taken_rows_ = n;
    return {};
}

void HNSWIndex::reserve(std::uint64_t count) {
    count = std::min(count, kMaxVectors);
    vectors_.reserve_rows(count);
    doc_ids_.reserve(count);
    doc_index_.reserve(count);
    levels_.reserve(count);
}

Status HNSWIndex::build() {
    // A second call returns success without rebuilding; the empty check comes before
    // construct_graph.
    if (built_) return {};
    if (num_vectors() == 0) return fail(EmptyIndex{});
    Result<EntryPoint> entry = construct_graph(vectors_, levels_, params_, links_, scratch_);
    if (!entry) return fail(entry.error());
    // entry_ and built_ are set only after a successful construction, so a failed build leaves the
    // index open to more adds.
    entry_ = *entry;
    built_ = true;
    return {};
}

// Greedy walk through the layers above 0: on each layer, move to the nearest neighbour of the current
// node while it is strictly nearer. The distance of the current node only falls, so a node already
// looked at on this layer can never win later and is skipped without computing its distance again.
std::uint32_t HNSWIndex::descend(std::span<const float> query) {
    std::uint32_t current = entry_.node;
    float current_distance = distance(query, vectors_.row(current));
    for (int l = entry_.level; l >= 1; --l) {
        const Layer layer = links_.layer(l);
        // A new visit set on each layer, so a node seen on a higher layer can be looked at again
        // here; mark returns false for a node already marked, which is then skipped.
        scratch_.begin(num_vectors());
        bool moved = true;
        while (moved) {
            scratch_.mark(current);
            moved = false;
            const std::span<const std::uint32_t> neighbors = layer.neighbors(current);
            for (std::size_t j = 0; j < neighbors.size(); ++j) {
                if (j + 1 < neighbors.size()) __builtin_prefetch(vectors_.row_data(neighbors[j + 1]));
                const std::uint32_t e = neighbors[j];
                if (!scratch_.mark(e)) continue;
                const float d = distance(query, vectors_.row(e));
                // Ties do not move the walk, so it ends; within one round the scan keeps the
                // nearest of the list (0.5 then 0.4 then 0.3 ends at 0.3), and the next round
                // starts from that node.
                if (displaces(d, current_distance)) {
                    current = e;
                    current_distance = d;
                    moved = true;
                }
            }
        }
    }
    return current;
}

std::optional<std::uint32_t> HNSWIndex::internal_id(std::uint32_t doc_id) const {
    // Taken rows need no lookup: their doc id is their internal id.
    if (doc_id < taken_rows_) return doc_id;
    const auto found = doc_index_.find(doc_id);
    if (found == doc_index_.end()) return std::nullopt;
    return found->second;
}

Status HNSWIndex::check_query(std::span<const float> query) const {
    if (!built_) return fail(InvalidParameter{"index must be built before search"});
    if (query.size() != dimension()) return fail(DimensionMismatch{query.size(), dimension()});
    if (num_vectors() == 0) return fail(EmptyIndex{});
    return {};
}

void HNSWIndex::collect_hits(std::uint64_t k, std::vector<SearchHit>& hits) const {
    // found_ is ascending by distance, so the first min(k, found_.size()) are the nearest; a beam
    // that found 7 nodes gives 7 hits even for k = 10.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(k, found_.size()));
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) hits.push_back({doc_ids_[found_[i].id], found_[i].distance});
}

Status HNSWIndex::search_into(std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                              std::vector<SearchHit>& hits) {
    // Cleared first, so a refused query leaves hits empty.
    hits.clear();
    if (Status checked = check_query(query); !checked) return checked;
    const std::uint32_t start = descend(query);
    // The beam is at least k wide so that k results can be found: ef 10 with k 50 searches with
    // 50.
    greedy_search_layer(query, start, links_.layer(0), vectors_, std::max(ef, k), scratch_, found_);
    collect_hits(k, hits);
    return {};
}

Status HNSWIndex::search_with_entry_into(std::span<const float> query, std::uint32_t entry_doc_id,
                                         std::uint64_t k, std::uint64_t ef, std::vector<SearchHit>& hits) {
    hits.clear();
    if (Status checked = check_query(query); !checked) return checked;
    const std::optional<std::uint32_t> own = internal_id(entry_doc_id);
    if (!own) return fail(InvalidParameter{"unknown doc_id " + std::to_string(entry_doc_id)});
    // The descent's node and the given node both seed the beam.
    const std::uint32_t entries[] = {descend(query), *own};
    greedy_search_layer(query, entries, links_.layer(0), vectors_, std::max(ef, k), scratch_, found_);
    collect_hits(k, hits);
    return {};
}

Result<std::vector<SearchHit>> HNSWIndex::search(std::span<const float> query, std::uint64_t k, std::uint64_t ef) {
    std::vector<SearchHit> hits;
    Status status = search_into(query, k, ef, hits);
    if (!status) return fail(status.error());
    return hits;
}

}  // namespace halvern
