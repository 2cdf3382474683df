// The graph's links: one neighbour list per node and layer. Layer 0 is one flat array with a slot of
// fixed capacity per node; the layers above live in one pool where only nodes that reach a layer own a
// list on it. Every list stores, beside each id, the id's distance to the list's owner, so cutting a
// list never recomputes a distance to its owner (the dot product does not depend on the order of its
// operands).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "halvern/src/hnsw/distance.h"
#include "halvern/src/hnsw/storage.h"

namespace halvern {

// Read-only view of one layer: the neighbour list of each node, empty for nodes below the layer.
class Layer {
public:
    std::span<const std::uint32_t> neighbors(std::uint32_t node) const {
        const std::uint32_t* list;
        if (offsets_ == nullptr) {
            list = words_ + std::size_t{node} * stride_;
        } else {
            if (levels_[node] < layer_) return {};
            list = words_ + offsets_[node] + std::size_t(layer_ - 1) * stride_;
        }
        return {list + 1, list[0]};
    }

    // Asks the processor to fetch the start of the list of `node` ahead of its use. A hint only: on the
    // layers above 0 it would need the offset table, so it does nothing there.
    void prefetch(std::uint32_t node) const {
        if (offsets_ == nullptr) __builtin_prefetch(words_ + std::size_t{node} * stride_);
    }

private:
    friend class LinkStore;
    const std::uint32_t* words_ = nullptr;
    const std::uint64_t* offsets_ = nullptr;  // null on layer 0
    const std::uint8_t* levels_ = nullptr;
    std::size_t stride_ = 1;
    int layer_ = 0;
};

// Writable handle on one neighbour list: ids with their distances to the owner, at most `capacity`.
class NeighborList {
public:
    std::size_t size() const { return words_[0]; }
    std::uint32_t id(std::size_t i) const { return words_[1 + i]; }
    float distance(std::size_t i) const { return distances_[i]; }
    bool contains(std::uint32_t id) const;
    // Appends (id, distance); the caller guarantees room (a list holds at most its bound plus one).
    void push(std::uint32_t id, float distance);
    // Replaces the whole list; `entries` fit its capacity.
    void assign(std::span<const Neighbor> entries);

private:
    friend class LinkStore;
    NeighborList(std::uint32_t* words, float* distances, std::size_t capacity)
        : words_(words), distances_(distances), capacity_(capacity) {}
    std::uint32_t* words_;
    float* distances_;
    std::size_t capacity_;
};

class LinkStore {
public:
    // Empty lists for `levels.size()` nodes on layers 0..top, with room for bound + 1 ids per list
    // (never more than the node count needs): `m_max` on layer 0, `m` above.
    void reset(std::span<const std::uint8_t> levels, std::uint64_t m, std::uint64_t m_max);
    void clear();

    int layer_count() const { return layer_count_; }
    Layer layer(int l) const;
    NeighborList list(int l, std::uint32_t node);
    std::uint64_t bound(int l) const { return l == 0 ? m_max_ : m_; }

private:
    int layer_count_ = 0;
    std::uint64_t m_ = 0, m_max_ = 0;
    std::size_t capacity0_ = 0, capacity_upper_ = 0;
    // Layer 0 is read at random like the rows, so its arrays take the rows' allocator (huge pages).
    template <class T>
    using Array = std::vector<T, detail::RowAllocator<T>>;

    std::vector<std::uint8_t> levels_;
    Array<std::uint32_t> words0_;
    Array<float> distances0_;
    std::vector<std::uint64_t> offsets_;  // per node: start of its layer-1 list in the pool
    std::vector<std::uint32_t> words_upper_;
    std::vector<float> distances_upper_;
};

}  // namespace halvern
