#include "halvern/src/hnsw/construction.h"

#include <algorithm>

namespace halvern {

namespace {

class GraphBuilder {
public:
    GraphBuilder(const VectorStore& vectors, std::span<const std::uint8_t> levels, const HNSWParams& params,
                 LinkStore& links, SearchScratch& scratch)
        : vectors_(vectors), levels_(levels), params_(params), links_(links), scratch_(scratch) {}

    EntryPoint run() {
        links_.reset(levels_, params_.m, params_.m_max);
        EntryPoint entry{0, int{levels_[0]}};
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            insert(static_cast<std::uint32_t>(i), entry);
            if (int{levels_[i]} > entry.level) entry = {static_cast<std::uint32_t>(i), int{levels_[i]}};
        }
        return entry;
    }

private:
    void insert(std::uint32_t node, const EntryPoint& entry) {
        const std::span<const float> query = vectors_.row(node);
        const int level = levels_[node];
        std::uint32_t start = descend(query, entry, level);
        for (int l = std::min(entry.level, level); l >= 0; --l) {
            greedy_search_layer(query, start, links_.layer(l), vectors_, params_.ef_construction, scratch_, found_);
            start = found_.front().id;
            select_neighbors(query, found_, links_.bound(l), vectors_, selected_);
            retain(node, l);
            link_and_cut(node, l);
        }
    }

    // Greedy walk (beam 1) through the layers above the new node's own level.
    std::uint32_t descend(std::span<const float> query, const EntryPoint& entry, int level) {
        std::uint32_t start = entry.node;
        for (int l = entry.level; l > level; --l) {
            greedy_search_layer(query, start, links_.layer(l), vectors_, 1, scratch_, found_);
            start = found_.front().id;
        }
        return start;
    }

    // Only nodes inserted before `node` that reach layer l may be linked (the search finds no others).
    void retain(std::uint32_t node, int l) {
        std::erase_if(selected_, [&](const Neighbor& s) { return s.id >= node || int{levels_[s.id]} < l; });
    }

    // Links both ways, each list entry carrying its distance to the list's owner, then cuts back the
    // lists that grew past the layer's bound.
    void link_and_cut(std::uint32_t node, int l) {
        NeighborList own = links_.list(l, node);
        for (const Neighbor& s : selected_) {
            if (!own.contains(s.id)) own.push(s.id, s.distance);
            NeighborList theirs = links_.list(l, s.id);
            if (!theirs.contains(node)) theirs.push(node, s.distance);
        }
        const std::uint64_t bound = links_.bound(l);
        cut_list(own, vectors_.row(node), bound, vectors_);
        for (const Neighbor& s : selected_) {
            NeighborList theirs = links_.list(l, s.id);
            cut_list(theirs, vectors_.row(s.id), bound, vectors_);
        }
    }

    const VectorStore& vectors_;
    std::span<const std::uint8_t> levels_;
    const HNSWParams& params_;
    LinkStore& links_;
    SearchScratch& scratch_;
    std::vector<Neighbor> found_;
    std::vector<Neighbor> selected_;
};

// The selection's working lists, kept per thread so that their room is reused from one call to the next.
struct SelectionScratch {
    std::vector<char> rejected;
    std::vector<Neighbor> members;
    std::vector<Neighbor> kept;
};
thread_local SelectionScratch selection_scratch;

}  // namespace

void select_neighbors(std::span<const float> owner, std::span<const Neighbor> candidates, std::uint64_t bound,
                      const VectorStore& vectors, std::vector<Neighbor>& selected, bool fill_up) {
    selected.clear();
    if (candidates.empty() || bound == 0) return;
    // A candidate at the owner's own distance from it is one the distance cannot tell from the owner (a
    // copy, or a row within rounding of one). It is then as far from every other candidate as the owner
    // is, so the tie would let it reject them all: it rejects nothing, and such candidates take at most
    // half the places, so that a group of them still links out of itself.
    const float own_distance = distance(owner, owner);
    const std::uint64_t most_copies = (bound + 1) / 2;
    auto is_copy = [&](const Neighbor& c) { return c.distance == own_distance; };
    std::uint64_t copies = is_copy(candidates[0]) ? 1 : 0;
    // Candidates arrive sorted; `rejected` remembers which come back in the fill-up.
    std::vector<char>& rejected = selection_scratch.rejected;
    rejected.assign(candidates.size(), 0);
    selected.push_back(candidates[0]);
    for (std::size_t c = 1; c < candidates.size() && selected.size() < bound; ++c) {
        const bool copy = is_copy(candidates[c]);
        bool keep = !copy || copies < most_copies;
        const std::span<const float> row = vectors.row(candidates[c].id);
        for (std::size_t s = 0; keep && s < selected.size(); ++s) {
            // At least as near to the candidate as the owner is; a NaN on either side never rejects.
            if (!is_copy(selected[s]) && candidates[c].distance >= distance(vectors.row(selected[s].id), row)) {
                keep = false;
            }
        }
        if (keep) {
            selected.push_back(candidates[c]);
            copies += copy;
        } else {
            rejected[c] = 1;
        }
    }
    if (!fill_up) return;
    for (std::size_t c = 1; c < candidates.size() && selected.size() < bound; ++c) {
        if (rejected[c]) selected.push_back(candidates[c]);
    }
}

void cut_list(NeighborList& list, std::span<const float> owner, std::uint64_t bound, const VectorStore& vectors) {
    if (list.size() <= bound) return;
    std::vector<Neighbor>& members = selection_scratch.members;
    std::vector<Neighbor>& kept = selection_scratch.kept;
    members.clear();
    for (std::size_t j = 0; j < list.size(); ++j) members.push_back({list.id(j), list.distance(j)});
    std::stable_sort(members.begin(), members.end(),
                     [](const Neighbor& a, const Neighbor& b) { return ranks_before(a.distance, b.distance); });
    // Without the fill-up: the members given up stay out, so the list may end below the bound and take
    // later links without another cut (filling it up leaves more rows with no link towards them at all).
    select_neighbors(owner, members, bound, vectors, kept, false);
    list.assign(kept);
}

Result<EntryPoint> construct_graph(const VectorStore& vectors, std::span<const std::uint8_t> levels,
                                   const HNSWParams& params, LinkStore& links, SearchScratch& scratch) {
    if (levels.empty()) return fail(EmptyIndex{});
    return GraphBuilder(vectors, levels, params, links, scratch).run();
}

void prepare_selection_scratch() { selection_scratch.rejected.clear(); }

}  // namespace halvern
