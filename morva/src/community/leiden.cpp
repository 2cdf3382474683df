#include "morva/src/community/leiden.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "morva/src/community/edge_filter.h"

namespace morva {

namespace {

using Node = std::uint32_t;
using CommunityId = std::uint64_t;

// A node leaves its community only for a gain above the gain of staying by more than this.
constexpr double kGainTolerance = 1e-10;

// Each node's (neighbour, weight) pairs, in edge-list order: edge (s, t, w) appends (t, w) to s and
// (s, w) to t, so a self-loop gives two pairs to its node.
struct Adjacency {
    std::vector<std::uint64_t> offsets;  // node v's pairs are at [offsets[v], offsets[v + 1])
    std::vector<Node> neighbour;
    std::vector<double> weight;

    Adjacency(std::uint64_t n, std::span<const WeightedEdge> edges) : offsets(n + 1, 0) {
        for (const auto& e : edges) {
            ++offsets[e.source + 1];
            ++offsets[e.target + 1];
        }
        std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
        neighbour.resize(offsets[n]);
        weight.resize(offsets[n]);
        std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
        for (const auto& e : edges) {
            const auto s = fill[e.source]++;
            neighbour[s] = static_cast<Node>(e.target);
            weight[s] = e.weight;
            const auto t = fill[e.target]++;
            neighbour[t] = static_cast<Node>(e.source);
            weight[t] = e.weight;
        }
    }

    std::uint64_t begin(Node v) const { return offsets[v]; }
    std::uint64_t end(Node v) const { return offsets[v + 1]; }
};

class LeidenRun {
public:
    LeidenRun(const Leiden& config, std::uint64_t n, std::span<const WeightedEdge> edges)
        : resolution_(config.resolution), n_(n), adjacency_(n, edges), degree_(n, 0.0),
          community_(n), next_id_(n) {
        for (const auto& e : edges) {
            degree_[e.source] += e.weight;
            degree_[e.target] += e.weight;
            two_m_ += e.weight + e.weight;
        }
        std::iota(community_.begin(), community_.end(), CommunityId{0});
        sigma_tot_ = degree_;
        k_in_.assign(n, 0.0);
        listed_.assign(n, 0);
        queue_.resize(n);
        in_queue_.assign(n, 0);
        visited_.assign(n, 0);
    }

    LabelVector run(std::uint64_t max_iterations) {
        for (std::uint64_t iteration = 0; iteration < max_iterations; ++iteration) {
            if (!move_nodes()) break;
            split_disconnected();
        }
        return compact_relabel(community_);
    }

private:
    double gain(double k_in, CommunityId c, double k_i) const {
        return k_in / m_ - (sigma_tot_[c] * resolution_ * k_i) / ((m_ + m_) * m_);
    }

    // Sums the weights towards each neighbouring community in one walk of the pairs, in list order,
    // so each sum is the one a scan per candidate would give. Candidates are listed by first sight.
    void gather_candidates(Node i) {
        for (auto p = adjacency_.begin(i); p < adjacency_.end(i); ++p) {
            const CommunityId c = community_[adjacency_.neighbour[p]];
            if (!listed_[c]) {
                listed_[c] = 1;
                k_in_[c] = 0.0;
                candidates_.push_back(c);
            }
            k_in_[c] += adjacency_.weight[p];
        }
    }

    // The community node i should join; sigma_tot_ of its own community excludes it meanwhile.
    CommunityId best_community(Node i, CommunityId own) const {
        if (two_m_ == 0.0) return own;  // a NaN total still computes (NaN) gains
        const double k_i = degree_[i];
        CommunityId best = own;
        // Staying is examined first and sets the bar when its gain is positive (NaN never does).
        double best_gain = 0.0;
        const double stay = gain(listed_[own] ? k_in_[own] : 0.0, own, k_i);
        if (stay > best_gain) best_gain = stay;
        for (CommunityId c : candidates_) {
            if (c == own) continue;
            const double g = gain(k_in_[c], c, k_i);
            if (g > best_gain + kGainTolerance) {
                best = c;
                best_gain = g;
            }
        }
        return best;
    }

    void push(Node v) {
        in_queue_[v] = 1;
        queue_[queue_tail_] = v;
        queue_tail_ = queue_tail_ + 1 == n_ ? 0 : queue_tail_ + 1;
        ++queue_size_;
    }

    Node pop() {
        const Node v = queue_[queue_head_];
        queue_head_ = queue_head_ + 1 == n_ ? 0 : queue_head_ + 1;
        --queue_size_;
        in_queue_[v] = 0;
        return v;
    }

    // One queue-driven local-moving pass; returns whether any node changed community.
    bool move_nodes() {
        m_ = two_m_ * 0.5;
        queue_head_ = queue_tail_ = queue_size_ = 0;
        for (Node v = 0; v < n_; ++v) push(v);
        bool moved = false;
        while (queue_size_ > 0) {
            const Node i = pop();
            const CommunityId own = community_[i];
            const double k_i = degree_[i];
            gather_candidates(i);
            sigma_tot_[own] -= k_i;
            const CommunityId best = best_community(i, own);
            sigma_tot_[own] += k_i;
            for (CommunityId c : candidates_) listed_[c] = 0;
            candidates_.clear();
            if (best == own) continue;

            community_[i] = best;
            sigma_tot_[own] -= k_i;
            sigma_tot_[best] += k_i;
            moved = true;
            for (auto p = adjacency_.begin(i); p < adjacency_.end(i); ++p) {
                const Node j = adjacency_.neighbour[p];
                if (!in_queue_[j]) push(j);
            }
        }
        return moved;
    }

    // Splits every community whose members are not connected within it into its connected pieces.
    // Communities are examined in ascending id order; the piece grown from the smallest member keeps
    // the id and the others take fresh ids from next_id_, consecutively.
    void split_disconnected() {
        const CommunityId ids_examined = next_id_;
        // Members of each id in ascending node order, by counting sort on the id.
        std::vector<std::uint64_t> start(ids_examined + 1, 0);
        for (Node v = 0; v < n_; ++v) ++start[community_[v] + 1];
        std::partial_sum(start.begin(), start.end(), start.begin());
        std::vector<Node> members(n_);
        {
            std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
            for (Node v = 0; v < n_; ++v) members[fill[community_[v]]++] = v;
        }
        std::fill(visited_.begin(), visited_.end(), 0);

        std::vector<Node> grown;         // nodes of the current community, piece after piece
        std::vector<std::size_t> piece;  // where each piece starts in `grown`
        for (CommunityId id = 0; id < ids_examined; ++id) {
            if (start[id + 1] - start[id] < 2) continue;
            grown.clear();
            piece.clear();
            for (auto s = start[id]; s < start[id + 1]; ++s) {
                const Node seed = members[s];
                if (visited_[seed]) continue;
                piece.push_back(grown.size());
                grow_piece(seed, id, grown);
            }
            if (piece.size() < 2) continue;
            const CommunityId base = next_id_;
            next_id_ = base + piece.size() - 1;
            sigma_tot_.resize(next_id_, 0.0);
            k_in_.resize(next_id_, 0.0);
            listed_.resize(next_id_, 0);
            piece.push_back(grown.size());
            for (std::size_t j = 1; j + 1 < piece.size(); ++j) {
                const CommunityId fresh = base + j - 1;
                for (auto p = piece[j]; p < piece[j + 1]; ++p) {
                    const Node w = grown[p];
                    sigma_tot_[community_[w]] -= degree_[w];
                    community_[w] = fresh;
                    sigma_tot_[fresh] += degree_[w];
                }
            }
        }
    }

    // Breadth-first growth of one piece inside community `id`, appending nodes in the order reached.
    // Only pieces of `id` itself have changed id so far in this step, so membership is community_ == id.
    void grow_piece(Node seed, CommunityId id, std::vector<Node>& grown) {
        std::size_t front = grown.size();
        visited_[seed] = 1;
        grown.push_back(seed);
        while (front < grown.size()) {
            const Node u = grown[front++];
            for (auto p = adjacency_.begin(u); p < adjacency_.end(u); ++p) {
                const Node v = adjacency_.neighbour[p];
                if (!visited_[v] && community_[v] == id) {
                    visited_[v] = 1;
                    grown.push_back(v);
                }
            }
        }
    }

    const double resolution_;
    const std::uint64_t n_;
    const Adjacency adjacency_;
    std::vector<double> degree_;
    double two_m_ = 0.0;
    double m_ = 0.0;
    std::vector<CommunityId> community_;
    std::vector<double> sigma_tot_;
    CommunityId next_id_;

    // Per-visit candidate accumulator, indexed by community id.
    std::vector<double> k_in_;
    std::vector<char> listed_;
    std::vector<CommunityId> candidates_;

    // The pass queue: a ring of n slots, since a node waits in it at most once.
    std::vector<Node> queue_;
    std::uint64_t queue_head_ = 0, queue_tail_ = 0, queue_size_ = 0;
    std::vector<char> in_queue_;
    std::vector<char> visited_;
};

}  // namespace

Result<LabelVector> Leiden::detect_from_edges(std::uint64_t n, std::span<const WeightedEdge> edges) const {
    if (n > WeightedGraph::kMaxCount) throw std::length_error("leiden: node count exceeds 4294967295");
    for (const auto& e : edges) {
        if (e.source >= n || e.target >= n) {
            throw std::out_of_range("leiden: edge (" + std::to_string(e.source) + ", " +
                                    std::to_string(e.target) + ") has an endpoint not below " +
                                    std::to_string(n));
        }
    }
    return LeidenRun(*this, n, edges).run(max_iterations);
}

Result<LabelVector> Leiden::detect_weighted(const WeightedGraph& graph) const {
    const std::uint64_t n = graph.node_count();
    if (n == 0) return fail(EmptyInput{});
    if (graph.edge_count() == 0) {
        LabelVector identity(n);
        std::iota(identity.begin(), identity.end(), std::uint64_t{0});
        return identity;
    }

    const auto all = graph.edges();
    std::vector<WeightedEdge> edges;
    for (auto index : counted_edges(graph)) {
        const auto& e = all[index];
        const auto low = std::min(e.source, e.target);
        const auto high = std::max(e.source, e.target);
        edges.push_back({low, high, static_cast<double>(e.weight)});
    }
    return detect_from_edges(n, edges);
}

}  // namespace morva
