// A hierarchy of nested clusters built from an agglomerative merge history, and its summing matrix:
// one row per tree node (leaves first, then one per merge), one column per leaf. Histories that cannot
// form a tree (an id beyond the tree, parent links in a circle, too many nodes) are reported, not run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morva/src/hierarchy/dendrogram.h"
#include "morva/src/reconciliation/reconcile.h"

namespace morva {

// Why a merge history does not describe a tree whose summing matrix can be built.
struct BadTree {
    std::string message;
};

template <class T>
using TreeResult = std::expected<T, BadTree>;

struct HierarchyTree {
    // Parent ids are signed 32-bit values, so a tree holds at most this many nodes.
    static constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 31;

    std::vector<std::int32_t> parent;  // the node's parent, -1 for none
    std::vector<double> height;        // 0.0 for a leaf, the merge's distance for a merge node
    std::uint64_t n_leaves = 0;

    // Node n_leaves + t is made by merge t and becomes the parent of both clusters it names; a node
    // named by several merges keeps the last one. Fails when a merge names an id not below the node
    // count or the tree would have more than kMaxNodes nodes. `size` is not read.
    [[nodiscard]] static TreeResult<HierarchyTree> from_merges(std::span<const Merge> merges,
                                                               std::uint64_t n_leaves);

    // The n_total x n_leaves matrix whose column j holds 1.0 in the rows of leaf j and of all its
    // ancestors. Fails when parent links form a cycle; throws std::bad_alloc when the matrix cannot
    // be allocated.
    [[nodiscard]] TreeResult<SummingMatrix> summing_matrix() const;

    // The same matrix written row by row into the buffer that `allocate` returns, n_total x n_leaves
    // entries that are all 0.0: only the 1.0 entries are stored, so a caller's zeroed buffer is filled
    // in place without a column-major copy. Fails as summing_matrix() does, before `allocate` is
    // called, so a cycle is reported without a matrix-sized allocation.
    [[nodiscard]] TreeResult<void> write_summing_rows(const std::function<double*()>& allocate) const;

    // Calls visit(node, leaf) for every 1.0 entry of the summing matrix, leaf by leaf, in the order in
    // which write_summing_rows() writes them; a caller can so learn where the writes land before the
    // buffer is touched. Fails as summing_matrix() does, before the first call.
    [[nodiscard]] TreeResult<void> for_each_summing_entry(
        const std::function<void(std::size_t node, std::size_t leaf)>& visit) const;

private:
    // Why the parent links cannot be walked (a cycle), if they cannot.
    std::optional<BadTree> cycle_error() const;
    // Calls mark(node, leaf) for every leaf and each of its ancestors; the links must form no cycle.
    template <class Mark>
    void mark_ancestors(Mark&& mark) const;
};

}  // namespace morva
