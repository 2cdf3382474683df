/*
 * Louvain detection over unit-weight edges: detect builds level 0 from the counted edges, then
 * each round runs local_moving, scores its partition with modularity and calls aggregate to
 * collapse each community into one node of the next level, stacking the member lists. When a round
 * is rejected, the last level's nodes are the communities, and expand_partition unwinds the stack
 * back to the original nodes before the labels are compacted. Community ids are always level-node
 * indices, so per-community arrays are sized by node_count.
 */
#include "morva/src/community/louvain.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "morva/src/community/edge_filter.h"

namespace morva {

namespace {

using Level = Louvain::Level;

// Adjacency of a level in compressed rows: the neighbours of node i are neighbour[offset[i] ..
// offset[i+1]), each edge appearing once from either endpoint.
struct Adjacency {
    std::vector<std::uint64_t> offset;
    std::vector<std::uint32_t> neighbour;
    std::vector<double> weight;

    // Counting sort: each edge counts once at a+1 and once at b+1, the prefix sum turns counts
    // into row starts, and fill advances one cursor per row. Example: 3 nodes with edges (0,1) and
    // (1,2) give counts [0,1,2,1], which become [0,1,3,4], so node 1's neighbours fill slots 1 and
    // 2.
    explicit Adjacency(const Level& level) : offset(level.node_count + std::uint64_t{1}, 0) {
        for (const auto& e : level.edges) {
            ++offset[e.a + 1];
            ++offset[e.b + 1];
        }
        std::partial_sum(offset.begin(), offset.end(), offset.begin());
        neighbour.resize(offset.back());
        weight.resize(offset.back());
        std::vector<std::uint64_t> fill(offset.begin(), offset.end() - 1);
        for (const auto& e : level.edges) {
            neighbour[fill[e.a]] = e.b;
            weight[fill[e.a]++] = e.weight;
            neighbour[fill[e.b]] = e.a;
            weight[fill[e.b]++] = e.weight;
        }
    }
};

// Self-loops count once here but twice in degrees, so the degrees sum to 2m, as the gain and
// modularity formulas assume.
double total_weight(const Level& level) {
    double m = 0.0;
    for (const auto& e : level.edges) m += e.weight;
    for (double s : level.self_loops) m += s;
    return m;
}

std::vector<double> degrees(const Level& level) {
    std::vector<double> k(level.node_count, 0.0);
    for (const auto& e : level.edges) {
        k[e.a] += e.weight;
        k[e.b] += e.weight;
    }
    for (std::uint32_t i = 0; i < level.node_count; ++i) k[i] += 2.0 * level.self_loops[i];
    return k;
}

std::vector<std::uint32_t> identity(std::uint32_t count) {
    std::vector<std::uint32_t> ids(count);
    std::iota(ids.begin(), ids.end(), 0u);
    return ids;
}

// Level 0: every counted edge at weight 1.0, no self-loops.
Level first_level(const WeightedGraph& graph) {
    Level level;
    level.node_count = static_cast<std::uint32_t>(graph.node_count());
    const auto edges = graph.edges();
    const auto counted = counted_edges(graph);
    level.edges.reserve(counted.size());
    for (auto index : counted) {
        const auto& e = edges[index];
        // Each weight is 1.0 regardless of the graph's edge weight.
        level.edges.push_back({std::min(e.source, e.target), std::max(e.source, e.target), 1.0});
    }
    level.self_loops.assign(level.node_count, 0.0);
    return level;
}

}  // namespace

// Returns the singletons unmoved when m is 0, which also keeps m out of every divisor. Nodes are
// visited in ascending order, and each move counts at once for later nodes, until a pass moves
// nothing or max_passes runs out.
Louvain::Moves Louvain::local_moving(const Level& level) const {
    const std::uint32_t c = level.node_count;
    Moves result{identity(c), false};
    const double m = total_weight(level);
    if (m == 0.0) return result;

    const Adjacency adjacency(level);
    const std::vector<double> k = degrees(level);
    std::vector<double> total = k;  // community totals of degrees
    auto& community = result.community;

    // Weight from the visited node to each neighbouring community, with the communities in order of
    // first appearance in its adjacency; listed marks which communities are in the list.
    std::vector<double> weight_to(c, 0.0);
    std::vector<std::uint32_t> candidates;
    std::vector<bool> listed(c, false);
    const double scale = (m + m) * m;

    for (std::uint64_t pass = 0; pass < max_passes; ++pass) {
        bool pass_moved = false;
        for (std::uint32_t i = 0; i < c; ++i) {
            const std::uint32_t own = community[i];
            // Removing the node first makes total[own] and every candidate's gain refer to i
            // standing alone.
            total[own] -= k[i];

            candidates.clear();
            for (auto j = adjacency.offset[i]; j < adjacency.offset[i + 1]; ++j) {
                const std::uint32_t to = community[adjacency.neighbour[j]];
                if (!listed[to]) {
                    listed[to] = true;
                    candidates.push_back(to);
                }
                weight_to[to] += adjacency.weight[j];
            }

            std::uint32_t best = own;
            double best_gain = 0.0;
            // A candidate wins only with a gain above 0.0 and above every earlier candidate; ties
            // keep the earlier one. Example with m = 4, k[i] = 2 and resolution 1: a community
            // with total 3 and weight_to 1 gains 1/4 - 3*2/32 = 0.0625.
            for (std::uint32_t candidate : candidates) {
                const double gain =
                    weight_to[candidate] / m - (total[candidate] * resolution * k[i]) / scale;
                if (gain > best_gain) {
                    best = candidate;
                    best_gain = gain;
                }
                // Resetting each candidate here leaves weight_to and listed all zero and false for
                // the next node.
                weight_to[candidate] = 0.0;
                listed[candidate] = false;
            }
            if (best != own) {
                community[i] = best;
                pass_moved = true;
                result.moved = true;
            }
            // Adds i back to the community it ended in, so each total again equals the degree sum
            // of its members.
            total[community[i]] += k[i];
        }
        if (!pass_moved) break;
    }
    return result;
}

// Each community's in counts its internal edges and its members' self-loops once, and ids with no
// members add 0. Example: two nodes joined by one edge of weight 1, in one community, give m = 1,
// in = 1 and tot = 2, so Q = 1 - 1 = 0.
double Louvain::modularity(const Level& level, const std::vector<std::uint32_t>& community) const {
    const double m = total_weight(level);
    if (m == 0.0) return 0.0;
    const std::vector<double> k = degrees(level);
    std::vector<double> inside(level.node_count, 0.0);
    std::vector<double> total(level.node_count, 0.0);
    for (const auto& e : level.edges) {
        if (community[e.a] == community[e.b]) inside[community[e.a]] += e.weight;
    }
    for (std::uint32_t i = 0; i < level.node_count; ++i) {
        inside[community[i]] += level.self_loops[i];
        total[community[i]] += k[i];
    }
    double q = 0.0;
    for (std::uint32_t c = 0; c < level.node_count; ++c) {
        const double share = total[c] / (m + m);
        q += inside[c] / m - resolution * share * share;
    }
    return q;
}

Louvain::Aggregate Louvain::aggregate(const Level& level, const std::vector<std::uint32_t>& community) {
    // Number the communities in ascending order of their ids.
    std::vector<std::uint32_t> new_id(level.node_count, 0);
    std::vector<bool> present(level.node_count, false);
    for (auto id : community) present[id] = true;
    // new_id numbers the ids present in ascending order, so ids {2, 5} become 0 and 1.
    std::uint32_t count = 0;
    for (std::uint32_t id = 0; id < level.node_count; ++id) {
        if (present[id]) new_id[id] = count++;
    }

    Aggregate result;
    result.members.resize(count);
    for (std::uint32_t i = 0; i < level.node_count; ++i) result.members[new_id[community[i]]].push_back(i);

    Level& next = result.next;
    next.node_count = count;
    next.self_loops.assign(count, 0.0);
    for (std::uint32_t i = 0; i < level.node_count; ++i) {
        next.self_loops[new_id[community[i]]] += level.self_loops[i];
    }

    // Sum the weights between each pair of new nodes: bucket the edges by their smaller end, then
    // accumulate each bucket over the larger end.
    std::vector<std::uint64_t> bucket_start(count + std::uint64_t{1}, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends(level.edges.size());
    for (std::size_t e = 0; e < level.edges.size(); ++e) {
        const std::uint32_t a = new_id[community[level.edges[e].a]];
        const std::uint32_t b = new_id[community[level.edges[e].b]];
        ends[e] = {std::min(a, b), std::max(a, b)};
        // An edge inside one community joins the new node's self-loop at its weight, counted once,
        // so m is the same on every level.
        if (a == b) next.self_loops[a] += level.edges[e].weight;
        else ++bucket_start[ends[e].first + 1];
    }
    std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
    std::vector<std::uint32_t> bucketed(bucket_start.back());
    std::vector<std::uint64_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (std::size_t e = 0; e < level.edges.size(); ++e) {
        if (ends[e].first != ends[e].second) bucketed[fill[ends[e].first]++] = static_cast<std::uint32_t>(e);
    }

    std::vector<double> sum(count, 0.0);
    std::vector<std::uint32_t> partners;
    std::vector<bool> seen(count, false);
    // sum and seen gather the weight per larger end b and are reset after each bucket, so each
    // pair of new nodes yields one edge with a < b.
    for (std::uint32_t a = 0; a < count; ++a) {
        for (auto slot = bucket_start[a]; slot < bucket_start[a + 1]; ++slot) {
            const auto e = bucketed[slot];
            const std::uint32_t b = ends[e].second;
            if (!seen[b]) {
                seen[b] = true;
                partners.push_back(b);
            }
            sum[b] += level.edges[e].weight;
        }
        for (auto b : partners) {
            next.edges.push_back({a, b, sum[b]});
            sum[b] = 0.0;
            seen[b] = false;
        }
        partners.clear();
    }
    return result;
}

// The length is one past the largest member index, at least 1, so empty members give {0}.
std::vector<std::uint32_t> expand_partition(const std::vector<std::uint32_t>& coarse,
                                            const std::vector<std::vector<std::uint32_t>>& members) {
    std::uint64_t length = 1;
    for (const auto& list : members) {
        for (auto j : list) length = std::max<std::uint64_t>(length, j + std::uint64_t{1});
    }
    std::vector<std::uint32_t> fine(length, 0);
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (auto j : members[i]) fine[j] = coarse[i];
    }
    return fine;
}

Result<LabelVector> Louvain::detect(const WeightedGraph& graph) const {
    const std::uint64_t n = graph.node_count();
    if (n == 0) return fail(EmptyInput{});
    if (graph.edge_count() == 0) {
        LabelVector labels(n);
        std::iota(labels.begin(), labels.end(), std::uint64_t{0});
        return labels;
    }

    Level level = first_level(graph);
    std::vector<std::vector<std::vector<std::uint32_t>>> member_stack;
    // Minus infinity lets the first round pass the min_gain test.
    double previous = -std::numeric_limits<double>::infinity();
    for (std::uint64_t round = 0; round < max_levels; ++round) {
        Moves moves = local_moving(level);
        // Any break discards this round's moves: the result is the partition of the last level
        // reached.
        if (!moves.moved) break;
        const double q = modularity(level, moves.community);
        if (min_gain > q - previous) break;
        Aggregate next = aggregate(level, moves.community);
        // When the moves leave as many communities as there are nodes, aggregation would not
        // shrink the level, so the loop stops.
        if (next.members.size() == level.node_count) break;
        member_stack.push_back(std::move(next.members));
        level = std::move(next.next);
        previous = q;
    }

    // Expanding from the top of the stack maps the final-level ids down one level at a time until
    // they label the original nodes.
    std::vector<std::uint32_t> partition = identity(level.node_count);
    while (!member_stack.empty()) {
        partition = expand_partition(partition, member_stack.back());
        member_stack.pop_back();
    }
    return compact_relabel(std::vector<std::uint64_t>(partition.begin(), partition.end()));
}

}  // namespace morva
