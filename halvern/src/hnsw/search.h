// Beam search over one layer of the graph, shared by index construction and queries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "halvern/src/hnsw/distance.h"
#include "halvern/src/hnsw/links.h"
#include "halvern/src/hnsw/storage.h"

namespace halvern {

// Working storage reused from one search to the next: a visited mark per node as an epoch stamp (a new
// epoch forgets every mark without clearing), and the two heaps.
class SearchScratch {
public:
    // Starts a new epoch in which no node of 0..n-1 is marked.
    void begin(std::size_t n);
    // Marks `id`; returns false when it was marked already in this epoch.
    bool mark(std::uint32_t id) {
        if (stamps_[id] == epoch_) return false;
        stamps_[id] = epoch_;
        return true;
    }
    const std::uint32_t* stamp_address(std::uint32_t id) const { return stamps_.data() + id; }

    std::vector<Neighbor> candidates;
    std::vector<Neighbor> results;

private:
    std::vector<std::uint32_t> stamps_;
    std::uint32_t epoch_ = 0;
};

// Searches `layer` from `entry` for the nodes nearest to `query` with a beam of max(ef, 1) and writes
// them to `out`, ascending by distance (ties in the order the results held them). `out` is never empty:
// its first pair is the nearest node found. Requires entry and every linked id below vectors.size() and
// query.size() == vectors.dimension().
void greedy_search_layer(std::span<const float> query, std::uint32_t entry, const Layer& layer,
                         const VectorStore& vectors, std::uint64_t ef, SearchScratch& scratch,
                         std::vector<Neighbor>& out);
// The same search started from several entries at once (at least one): each is admitted to the beam in
// the order given, as a neighbour would be, and a repeated entry counts once. One entry gives exactly
// the search above.
void greedy_search_layer(std::span<const float> query, std::span<const std::uint32_t> entries, const Layer& layer,
                         const VectorStore& vectors, std::uint64_t ef, SearchScratch& scratch,
                         std::vector<Neighbor>& out);

}  // namespace halvern
