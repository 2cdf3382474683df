// Louvain community detection: multi-level modularity optimisation with every counted edge at weight
// one. Each level moves single nodes between communities, checks the level's modularity against the
// previous level, and collapses communities into the nodes of the next level.
#pragma once

#include <cstdint>
#include <vector>

#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace morva {

struct Louvain {
    double resolution = 1.0;         // factor of the null-model term in modularity and in the move gain
    std::uint64_t max_passes = 100;  // most local-moving passes per level
    std::uint64_t max_levels = 10;   // most levels (local moving followed by aggregation)
    double min_gain = 1e-7;          // least modularity improvement for a level to count

    // One label per node, compact; EmptyInput for a graph without nodes.
    [[nodiscard]] Result<LabelVector> detect(const WeightedGraph& graph) const;

    // The graph of one level: edges between distinct level nodes and one self-loop weight per node.
    struct LevelEdge {
        std::uint32_t a;
        std::uint32_t b;
        double weight;
    };
    struct Level {
        std::uint32_t node_count = 0;
        std::vector<LevelEdge> edges;
        std::vector<double> self_loops;
    };
    struct Moves {
        std::vector<std::uint32_t> community;  // one id per level node, each the index of a level node
        bool moved = false;                    // any node moved in any pass
    };
    struct Aggregate {
        Level next;
        std::vector<std::vector<std::uint32_t>> members;  // ascending level nodes per next-level node
    };

    Moves local_moving(const Level& level) const;
    // Q = sum over communities of in_c/m - resolution*(tot_c/(2m))^2; 0.0 when m is 0.
    double modularity(const Level& level, const std::vector<std::uint32_t>& community) const;
    static Aggregate aggregate(const Level& level, const std::vector<std::uint32_t>& community);
};

// fine[j] = coarse[i] for each member j of coarse node i.
std::vector<std::uint32_t> expand_partition(const std::vector<std::uint32_t>& coarse,
                                            const std::vector<std::vector<std::uint32_t>>& members);

}  // namespace morva
