/*
 * Keeps each neighbour list as a counted block of words, with word 0 holding the count and the
 * words after it holding the ids, plus a parallel float block holding each id's distance to the
 * owner. reset sizes every array from the nodes' levels and must run before layer or list. Layer 0
 * gives each node a fixed slot, while the upper layers pack each node's levels[node] lists back to
 * back in one pool found through offsets_. Layer and NeighborList hold raw pointers into these
 * vectors, so a later reset or clear leaves them dangling.
 */
#include "halvern/src/hnsw/links.h"

#include <algorithm>
#include <stdexcept>

#include "halvern/src/hnsw/distance.h"

namespace halvern {

// A linear scan over the first size() ids, so its cost grows with the list's length.
bool NeighborList::contains(std::uint32_t id) const {
    const std::uint32_t* ids = words_ + 1;
    return std::find(ids, ids + size(), id) != ids + size();
}

void NeighborList::push(std::uint32_t id, float distance) {
    const std::size_t n = size();
    // A full list throws instead of writing into the next node's slot. The count is stored last,
    // after the id and the distance are in place.
    if (n >= capacity_) throw std::logic_error("halvern: neighbour list overflow");
    words_[1 + n] = id;
    distances_[n] = distance;
    words_[0] = static_cast<std::uint32_t>(n + 1);
}

void NeighborList::assign(std::span<const Neighbor> entries) {
    // The size is checked before any write, so an oversized span leaves the list untouched.
    if (entries.size() > capacity_) throw std::logic_error("halvern: neighbour list overflow");
    for (std::size_t j = 0; j < entries.size(); ++j) {
        words_[1 + j] = entries[j].id;
        distances_[j] = entries[j].distance;
    }
    words_[0] = static_cast<std::uint32_t>(entries.size());
}

void LinkStore::reset(std::span<const std::uint8_t> levels, std::uint64_t m, std::uint64_t m_max) {
    clear();
    const std::size_t n = levels.size();
    m_ = m;
    m_max_ = m_max;
    // For example, n = 5 and m_max = 32 give most_ids = 4 and capacity0_ = 5. With n = 1, every
    // capacity is 1, so each list has room for the single id that push may add.
    const std::uint64_t most_ids = n == 0 ? 0 : n - 1;  // a list never holds its owner or a duplicate
    capacity0_ = std::min(m_max, most_ids) + 1;
    capacity_upper_ = std::min(m, most_ids) + 1;
    levels_.assign(levels.begin(), levels.end());
    int top = 0;
    for (std::uint8_t level : levels) top = std::max(top, int{level});
    // For example, levels {0, 2, 1} give 3 layers. No nodes give 0, so list rejects every layer.
    layer_count_ = n == 0 ? 0 : top + 1;

    words0_.assign(n * (capacity0_ + 1), 0);
    distances0_.assign(n * capacity0_, 0.0f);

    offsets_.assign(n, 0);
    std::uint64_t upper_lists = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // For example, levels {0, 2, 1} with capacity_upper_ = 3 (stride 4) give offsets 0, 0, 8
        // and a pool of 3 lists (12 words). Node 0's offset is never read, because it owns no
        // upper list.
        offsets_[i] = upper_lists * (capacity_upper_ + 1);
        upper_lists += levels[i];
    }
    words_upper_.assign(upper_lists * (capacity_upper_ + 1), 0);
    distances_upper_.assign(upper_lists * capacity_upper_, 0.0f);
}

void LinkStore::clear() {
    layer_count_ = 0;
    levels_.clear();
    words0_.clear();
    distances0_.clear();
    offsets_.clear();
    words_upper_.clear();
    distances_upper_.clear();
}

Layer LinkStore::layer(int l) const {
    Layer view;
    view.layer_ = l;
    if (l == 0) {
        view.words_ = words0_.data();
        view.stride_ = capacity0_ + 1;
    } else {
        view.words_ = words_upper_.data();
        view.offsets_ = offsets_.data();
        view.levels_ = levels_.data();
        view.stride_ = capacity_upper_ + 1;
    }
    return view;
}

NeighborList LinkStore::list(int l, std::uint32_t node) {
    // On an upper layer, a node whose level is below l owns no list there.
    if (l < 0 || l >= layer_count_ || node >= levels_.size() || (l > 0 && levels_[node] < l)) {
        throw std::logic_error("halvern: neighbour list out of range");
    }
    if (l == 0) {
        return {words0_.data() + std::size_t{node} * (capacity0_ + 1), distances0_.data() + std::size_t{node} * capacity0_,
                capacity0_};
    }
    // A node's upper lists sit one after another, layer 1 first; the distance block runs parallel.
    const std::uint64_t index = offsets_[node] / (capacity_upper_ + 1) + std::uint64_t(l - 1);
    return {words_upper_.data() + index * (capacity_upper_ + 1), distances_upper_.data() + index * capacity_upper_,
            capacity_upper_};
}

}  // namespace halvern
