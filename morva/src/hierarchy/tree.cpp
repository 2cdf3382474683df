/*
 * Builds a parent-link tree from a merge history and turns it into summing-matrix entries.
 * from_merges checks the node limit and the id range, then points each named cluster at the
 * merge's node and records the merge's height; it does not look for cycles. Each of the three
 * matrix outputs first runs cycle_error, which walks the links once through find_cycle, and only
 * then calls mark_ancestors, which climbs from each leaf to its root reporting (node, leaf).
 */
#include "morva/src/hierarchy/tree.h"

#include <string>
#include <optional>

namespace morva {

namespace {

// Follows every node's parent links once, marking finished nodes, so a circle anywhere in the links
// is found in time linear in the node count. Returns a node on the first circle found.
std::optional<std::size_t> find_cycle(const std::vector<std::int32_t>& parent) {
    // OnPath marks the nodes of the current walk and Done marks nodes already walked, so each node
    // is pushed onto the path once in all.
    enum : std::uint8_t { Unseen, OnPath, Done };
    const std::size_t n = parent.size();
    std::vector<std::uint8_t> state(n, Unseen);
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        std::size_t node = start;
        for (;;) {
            if (state[node] == Done) break;
            if (state[node] == OnPath) return node;  // came back to the walk's own path
            state[node] = OnPath;
            path.push_back(node);
            const std::int32_t p = parent[node];
            // A negative or out-of-range parent ends the walk as a root, the same test that stops
            // mark_ancestors.
            if (p < 0 || std::size_t(p) >= n) break;
            node = std::size_t(p);
        }
        for (std::size_t visited : path) state[visited] = Done;
        path.clear();
    }
    return std::nullopt;
}

}  // namespace

TreeResult<HierarchyTree> HierarchyTree::from_merges(std::span<const Merge> merges,
                                                     std::uint64_t n_leaves) {
    // Two comparisons keep n_leaves + merges.size() from overflowing: with n_leaves = 2^31 the
    // first passes and any merge fails the second.
    if (n_leaves > kMaxNodes || merges.size() > kMaxNodes - n_leaves) {
        return std::unexpected(BadTree{"a tree of " + std::to_string(n_leaves) + " leaves and " + std::to_string(merges.size()) +
            " merges exceeds the limit of " + std::to_string(kMaxNodes) + " nodes"});
    }
    const std::uint64_t n_total = n_leaves + merges.size();
    for (std::size_t t = 0; t < merges.size(); ++t) {
        for (std::uint64_t id : {merges[t].cluster_a, merges[t].cluster_b}) {
            if (id >= n_total) {
                return std::unexpected(BadTree{"merge " + std::to_string(t) + " names cluster " + std::to_string(id) +
                    ", but the tree has only " + std::to_string(n_total) + " nodes"});
            }
        }
    }

    HierarchyTree tree;
    tree.parent.assign(n_total, -1);
    tree.height.assign(n_total, 0.0);
    tree.n_leaves = n_leaves;
    for (std::size_t t = 0; t < merges.size(); ++t) {
        // n_leaves + t is at most kMaxNodes - 1 = 2^31 - 1, so it fits a signed 32-bit value.
        const auto node = static_cast<std::int32_t>(n_leaves + t);
        // A merge naming its own node or a later one can set up a circle; that is found later by
        // cycle_error, not here.
        tree.parent[merges[t].cluster_a] = node;
        tree.parent[merges[t].cluster_b] = node;
        tree.height[std::size_t(node)] = merges[t].distance;
    }
    return tree;
}

std::optional<BadTree> HierarchyTree::cycle_error() const {
    if (auto node = find_cycle(parent)) {
        return BadTree{"parent links form a cycle through node " + std::to_string(*node)};
    }
    return std::nullopt;
}

template <class Mark>
void HierarchyTree::mark_ancestors(Mark&& mark) const {
    const std::size_t n_total = parent.size();
    // The leaf < n_total test keeps a hand-built tree with too few parent entries from being read
    // past its end.
    for (std::uint64_t leaf = 0; leaf < n_leaves && leaf < n_total; ++leaf) {
        std::size_t node = leaf;
        for (;;) {
            mark(node, std::size_t(leaf));
            const std::int32_t p = parent[node];
            if (p < 0 || std::size_t(p) >= n_total) break;
            node = std::size_t(p);
        }
    }
}

TreeResult<SummingMatrix> HierarchyTree::summing_matrix() const {
    // The cycle check must come first, since mark_ancestors would climb a circle without end.
    if (auto error = cycle_error()) return std::unexpected(std::move(*error));
    SummingMatrix summing{detail::zero_matrix(parent.size(), n_leaves)};
    mark_ancestors([&](std::size_t node, std::size_t leaf) {
        summing.matrix(Eigen::Index(node), Eigen::Index(leaf)) = 1.0;
    });
    return summing;
}

TreeResult<void> HierarchyTree::write_summing_rows(const std::function<double*()>& allocate) const {
    if (auto error = cycle_error()) return std::unexpected(std::move(*error));
    double* rows = allocate();
    const auto n = std::size_t(n_leaves);
    // Row-major: with n = 3, node 4 and leaf 1 land at index 4 * 3 + 1 = 13.
    mark_ancestors([&](std::size_t node, std::size_t leaf) { rows[node * n + leaf] = 1.0; });
    return {};
}

TreeResult<void> HierarchyTree::for_each_summing_entry(
    const std::function<void(std::size_t node, std::size_t leaf)>& visit) const {
    if (auto error = cycle_error()) return std::unexpected(std::move(*error));
    mark_ancestors(visit);
    return {};
}

}  // namespace morva
