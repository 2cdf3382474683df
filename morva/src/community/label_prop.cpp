#include "morva/src/community/label_prop.h"

#include <numeric>
#include <vector>

#include "morva/src/community/detection.h"
#include "halvern/src/random.h"

namespace morva {

static_assert(CommunityDetection<LabelPropagation>);

namespace {

using Node = WeightedGraph::Index;

// Neighbour lists in one flat array: each incident edge once, a self-loop once for its own node.
// A node's neighbour order only orders its tied candidates, and the draw among them is uniform, so
// neighbours are stored in edge order.
struct Neighbours {
    std::vector<std::uint64_t> offsets;  // node v's neighbours are at [offsets[v], offsets[v + 1])
    std::vector<Node> nodes;

    explicit Neighbours(const WeightedGraph& graph) {
        const std::uint64_t n = graph.node_count();
        offsets.assign(n + 1, 0);
        for (const auto& e : graph.edges()) {
            ++offsets[e.source + 1];
            if (e.source != e.target) ++offsets[e.target + 1];
        }
        std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
        nodes.resize(offsets[n]);
        std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
        for (const auto& e : graph.edges()) {
            nodes[fill[e.source]++] = e.target;
            if (e.source != e.target) nodes[fill[e.target]++] = e.source;
        }
    }
};

// Vote counts of the node being visited: a dense counter per label plus the labels touched, in the
// order they were first met, so clearing costs only what was counted.
class Votes {
public:
    explicit Votes(std::uint64_t n) : count_(n, 0) {}

    void add(Node label) {
        if (count_[label]++ == 0) touched_.push_back(label);
    }
    bool empty() const { return touched_.empty(); }

    // Moves the labels with the highest count into `candidates` and clears the counts.
    void take_leaders(std::vector<Node>& candidates) {
        candidates.clear();
        std::uint32_t best = 0;
        for (Node label : touched_) {
            const std::uint32_t c = count_[label];
            if (c > best) {
                best = c;
                candidates.clear();
            }
            if (c == best) candidates.push_back(label);
            count_[label] = 0;
        }
        touched_.clear();
    }

private:
    // A node has fewer than 2^32 incident edges, since the graph holds fewer edges than that.
    std::vector<std::uint32_t> count_;
    std::vector<Node> touched_;
};

// Working state of one call. A node is "settled" when its label is the unique most frequent among
// its neighbours and no neighbour has changed label since: visiting it would change nothing and draw
// nothing, so passes skip it. Skipping leaves every outcome and its probability as they were.
struct Propagation {
    explicit Propagation(const WeightedGraph& graph)
        : adjacency(graph), labels(graph.node_count()), order(graph.node_count()),
          settled(graph.node_count(), 0), votes(graph.node_count()) {
        std::iota(labels.begin(), labels.end(), Node{0});
    }

    // One pass in a fresh uniformly random order; returns whether any label changed.
    bool pass(halvern::random::Generator& rng) {
        std::iota(order.begin(), order.end(), Node{0});
        if (order.size() > 1) rng.shuffle(std::span<Node>(order));
        bool changed = false;
        for (Node u : order) {
            if (!settled[u]) changed |= visit(u, rng);
        }
        return changed;
    }

    bool visit(Node u, halvern::random::Generator& rng) {
        const auto first = adjacency.offsets[u], last = adjacency.offsets[u + 1];
        for (auto p = first; p < last; ++p) votes.add(labels[adjacency.nodes[p]]);
        if (votes.empty()) {
            settled[u] = 1;  // no neighbours: nothing can ever change here
            return false;
        }
        votes.take_leaders(candidates);
        const bool unique = candidates.size() == 1;
        const Node chosen = unique ? candidates[0] : candidates[rng.uniform_below(candidates.size())];
        settled[u] = unique;
        if (chosen == labels[u]) return false;
        labels[u] = chosen;  // in place: later visits of this pass already see it
        for (auto p = first; p < last; ++p) settled[adjacency.nodes[p]] = 0;
        return true;
    }

    const Neighbours adjacency;
    std::vector<Node> labels;
    std::vector<Node> order;  // the visiting order, rebuilt from 0..n-1 for every pass
    std::vector<char> settled;
    Votes votes;
    std::vector<Node> candidates;
};

}  // namespace

Result<LabelVector> LabelPropagation::detect(const WeightedGraph& graph) const {
    const std::uint64_t n = graph.node_count();
    if (n == 0) return fail(EmptyInput{});

    std::vector<Node> labels(n);
    std::iota(labels.begin(), labels.end(), Node{0});
    if (max_iterations > 0) {
        Propagation run(graph);
        auto& rng = halvern::random::thread_generator();
        for (std::uint64_t pass = 0; pass < max_iterations; ++pass) {
            if (!run.pass(rng)) break;
        }
        labels = std::move(run.labels);
    }
    const std::vector<std::uint64_t> ids(labels.begin(), labels.end());
    return compact_relabel(ids);
}

}  // namespace morva
