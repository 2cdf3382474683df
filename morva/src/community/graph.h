// The shared vocabulary of community detection: the undirected weighted multigraph that the detectors
// read and the kNN builder writes, the edge triple, the label vector and the compact relabelling.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace morva {

// One cluster id per item (node or leaf), in item order.
using LabelVector = std::vector<std::uint64_t>;

// An edge of a Python edge list, and the working edge record of Louvain and Leiden.
struct WeightedEdge {
    std::uint64_t source;
    std::uint64_t target;
    double weight;
};

// An undirected multigraph with u32 node and edge indices. Edges keep their insertion order and the
// direction in which they were added; self-loops and parallel edges stay as given. The all-ones index
// is the end mark, so a graph holds at most 4,294,967,295 nodes and as many edges.
class WeightedGraph {
public:
    using Index = std::uint32_t;
    static constexpr Index kEnd = std::numeric_limits<Index>::max();
    static constexpr std::uint64_t kMaxCount = kEnd;

    struct Edge {
        Index source;
        Index target;
        float weight;
    };

    // Adds `count` nodes and returns the index of the first; throws std::length_error past the limit.
    Index add_nodes(std::uint64_t count);
    Index add_node() { return add_nodes(1); }

    // Adds an edge a -> b (a is recorded as source); both must be nodes already.
    // Throws std::length_error past the edge limit.
    Index add_edge(Index a, Index b, float weight);
    void reserve_edges(std::uint64_t count);

    std::uint64_t node_count() const { return first_out_.size(); }
    std::uint64_t edge_count() const { return edges_.size(); }
    std::span<const Edge> edges() const { return edges_; }

    // Calls visit(neighbour, edge_index) for each edge incident to v: first the edges whose source is v,
    // newest first, then those whose target is v and whose source is another node, newest first.
    // A self-loop is visited once.
    template <class Visit>
    void for_each_incident(Index v, Visit&& visit) const {
        for (Index e = first_out_[v]; e != kEnd; e = next_out_[e]) visit(edges_[e].target, e);
        for (Index e = first_in_[v]; e != kEnd; e = next_in_[e]) {
            if (edges_[e].source != v) visit(edges_[e].source, e);
        }
    }

private:
    std::vector<Edge> edges_;
    // Per node: the newest edge of which it is the source, and of which it is the target.
    std::vector<Index> first_out_;
    std::vector<Index> first_in_;
    // Per edge: the next older edge in its source's chain and in its target's chain.
    std::vector<Index> next_out_;
    std::vector<Index> next_in_;
};

// Replaces every id by its position among the distinct ids sorted ascending, so the result uses exactly
// 0..c-1 and a smaller id always gets a smaller label.
LabelVector compact_relabel(std::span<const std::uint64_t> ids);

}  // namespace morva
