// Graph construction: inserts the stored vectors in id order, linking each on every layer it joins to
// neighbours chosen by the diversity rule among a beam search's results, and cuts over-full lists back
// with the same rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "halvern/src/error.h"
#include "halvern/src/hnsw/distance.h"
#include "halvern/src/hnsw/links.h"
#include "halvern/src/hnsw/params.h"
#include "halvern/src/hnsw/search.h"
#include "halvern/src/hnsw/storage.h"

namespace halvern {

// Where searches start: the first node, in id order, with the highest level.
struct EntryPoint {
    std::uint32_t node;
    int level;
};

// Builds the links of every stored vector into `links` (reset to levels.size() nodes first).
// Fails with EmptyIndex when there are no vectors.
Result<EntryPoint> construct_graph(const VectorStore& vectors, std::span<const std::uint8_t> levels,
                                   const HNSWParams& params, LinkStore& links, SearchScratch& scratch);

// The selection rule: from `candidates` (ascending by distance to the vector `owner`), at most `bound`
// neighbours, the nearest first. A candidate is rejected when an already selected one is at most as far
// from it as the owner is. A candidate at the owner's distance from itself (a copy of the owner, as far
// as the distance can tell) rejects nothing once selected, and is rejected once half the places hold
// such candidates. With `fill_up`, rejected candidates come back, nearest first, while fewer than
// `bound` are selected.
void select_neighbors(std::span<const float> owner, std::span<const Neighbor> candidates, std::uint64_t bound,
                      const VectorStore& vectors, std::vector<Neighbor>& selected, bool fill_up = true);

// Cuts a list of the vector `owner` that holds more than `bound` ids with the selection rule, without
// the fill-up: its members, nearest to the owner first, stand in for the candidates, so a member at
// least as near to a kept member as to the owner gives way. The kept members are ordered as
// selected. Lists within the bound are left.
void cut_list(NeighborList& list, std::span<const float> owner, std::uint64_t bound, const VectorStore& vectors);

// Creates the calling thread's working lists of the selection rule ahead of its first use.
void prepare_selection_scratch();

}  // namespace halvern
