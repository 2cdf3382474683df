/*
 * Checks that HierarchyTree::from_merges turns merges over numbered leaves into parent links and
 * heights, and that summing_matrix and write_summing_rows turn those links into a 0/1 node-by-leaf
 * matrix. Leaves take ids 0 to n_leaves - 1 and merge k creates node n_leaves + k, so later merges
 * name earlier merge nodes by those ids. Out-of-range ids and oversize trees are refused by
 * from_merges itself. Cycles pass from_merges and are refused only when the matrix is built or
 * written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "morva/src/hierarchy/tree.h"

namespace {

using morva::HierarchyTree;
using morva::Matrix;
using morva::Merge;

// Reads values in row-major order, so values must hold at least r * c entries; rows(2, 2, {1, 2,
// 3, 4}) has 3 at (1, 0).
Matrix rows(Eigen::Index r, Eigen::Index c, std::vector<double> values) {
    Matrix m(r, c);
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j < c; ++j) m(i, j) = values[std::size_t(i * c + j)];
    return m;
}

// Failures are non-fatal expectations carrying the library's message, so a case table keeps
// checking its remaining rows.
Matrix summing(const std::vector<Merge>& merges, std::uint64_t n_leaves) {
    auto tree = HierarchyTree::from_merges(merges, n_leaves);
    EXPECT_TRUE(tree.has_value()) << tree.error().message;
    auto s = tree->summing_matrix();
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s->matrix;
}

TEST(HierarchyTree, ParentsHeightsAndMatrixOfTwoMerges) {
    const std::vector<Merge> merges = {{0, 1, 0.5, 2}, {3, 2, 1.0, 3}};
    const auto tree = HierarchyTree::from_merges(merges, 3);
    ASSERT_TRUE(tree.has_value());
    // Merge 0 creates node 3 over leaves 0 and 1, and merge 1 creates node 4 over node 3 and leaf
    // 2; the root 4 gets -1 and leaves get height 0.
    EXPECT_EQ(tree->parent, (std::vector<std::int32_t>{3, 3, 4, 4, -1}));
    EXPECT_EQ(tree->height, (std::vector<double>{0.0, 0.0, 0.0, 0.5, 1.0}));
    EXPECT_EQ(tree->n_leaves, 3u);
    // Row k marks the leaves under node k: row 3 is {1, 1, 0} and root row 4 is {1, 1, 1}.
    EXPECT_EQ(tree->summing_matrix()->matrix,
              rows(5, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1}));
}

TEST(HierarchyTree, SummingMatrixCases) {
    struct Case {
        std::vector<Merge> merges;
        std::uint64_t n_leaves;
        Matrix expected;
    };
    // In the duplicated-leaf case node 3 keeps only leaf 1, giving row {0, 1, 0}, while node 4
    // covers leaves 0 and 2.
    const std::vector<Case> cases = {
        {{}, 3, Matrix::Identity(3, 3)},
        {{}, 0, Matrix(0, 0)},
        // Leaf 0 is named twice and keeps the later parent; neither merge node has a parent.
        {{{0, 1, 0.5, 2}, {0, 2, 0.7, 2}}, 3, rows(5, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1})},
        // The star with its total moved to the end; size and NaN heights change nothing.
        {{{0, 1, 2.0, 2}}, 2, rows(3, 2, {1, 0, 0, 1, 1, 1})},
        {{{0, 1, NAN, 999}}, 2, rows(3, 2, {1, 0, 0, 1, 1, 1})},
        // A merge may name the same node twice.
        {{{0, 0, 1.0, 1}}, 2, rows(3, 2, {1, 0, 0, 1, 1, 0})},
    };
    for (const auto& c : cases) EXPECT_EQ(summing(c.merges, c.n_leaves), c.expected);
}

TEST(HierarchyTree, IdsBeyondTheTreeAreRefused) {
    // Three leaves and two merges give nodes 0 to 4, so id 5 is one past the end; the message
    // counts merges from 0.
    const std::vector<Merge> merges = {{0, 1, 0.5, 2}, {2, 5, 0.6, 3}};
    const auto tree = HierarchyTree::from_merges(merges, 3);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message, "merge 1 names cluster 5, but the tree has only 5 nodes");
}

TEST(HierarchyTree, CyclesAreRefusedBeforeTheMatrixIsBuilt) {
    // With two leaves the first merge creates node 2, so naming 2 makes it its own parent; in the
    // second history merge 0 makes 2 the parent of 3 and merge 1 makes 3 the parent of 2.
    const std::vector<std::vector<Merge>> histories = {
        {{0, 2, 0.5, 2}},                  // a merge naming its own new node
        {{0, 3, 0.5, 2}, {2, 1, 0.6, 2}},  // node 2 -> 3 -> 2 through a node made later
    };
    for (const auto& merges : histories) {
        const auto tree = HierarchyTree::from_merges(merges, 2);
        ASSERT_TRUE(tree.has_value());
        const auto s = tree->summing_matrix();
        ASSERT_FALSE(s.has_value());
        // rfind at position 0 checks only the prefix, leaving open which node of the cycle is
        // named.
        EXPECT_EQ(s.error().message.rfind("parent links form a cycle through node ", 0), 0u);
    }
}

TEST(HierarchyTree, TooManyNodesAreRefused) {
    // kMaxNodes + 1 leaves are refused, as are kMaxNodes leaves plus one merge node, and the
    // largest 64-bit leaf count, where adding the merge node would wrap to zero.
    const std::uint64_t limit = HierarchyTree::kMaxNodes;
    EXPECT_FALSE(HierarchyTree::from_merges({}, limit + 1).has_value());
    const std::vector<Merge> one = {{0, 1, 0.5, 2}};
    EXPECT_FALSE(HierarchyTree::from_merges(one, limit).has_value());
    EXPECT_FALSE(HierarchyTree::from_merges(one, std::uint64_t(-1)).has_value());
}

}  // namespace

namespace {

// The row-major writer stores exactly the 1.0 entries of summing_matrix(), and refuses a cycle
// before writing anything.
TEST(HierarchyTree, RowMajorWriterMatchesTheMatrix) {
    // With four leaves the third history is a chain: node 4 over leaves 2 and 3, node 5 over 0 and
    // 4, node 6 over 1 and 5.
    const std::vector<std::vector<Merge>> histories = {
        {{0, 1, 0.5, 2}, {3, 2, 1.0, 3}},
        {{0, 1, 0.5, 2}, {0, 2, 0.7, 2}},  // leaf 0 named twice
        {{2, 3, 0.1, 2}, {0, 4, 0.2, 3}, {1, 5, 0.3, 4}},
        {},
    };
    for (const auto& merges : histories) {
        const auto tree = HierarchyTree::from_merges(merges, 4);
        ASSERT_TRUE(tree.has_value());
        const Matrix expected = tree->summing_matrix()->matrix;
        // Zero-filled so entries the writer leaves alone still match the matrix's zeros.
        std::vector<double> written(std::size_t(expected.size()), 0.0);
        ASSERT_TRUE(tree->write_summing_rows([&] { return written.data(); }).has_value());
        for (Eigen::Index i = 0; i < expected.rows(); ++i)
            for (Eigen::Index j = 0; j < expected.cols(); ++j)
                EXPECT_EQ(written[std::size_t(i * expected.cols() + j)], expected(i, j)) << i << " " << j;
    }
    // Two leaves and one merge make three nodes, so a 3 by 2 matrix would fill all six doubles;
    // all must stay zero after the refusal.
    const auto cyclic = HierarchyTree::from_merges(std::vector<Merge>{{0, 2, 0.5, 2}}, 2);
    ASSERT_TRUE(cyclic.has_value());
    std::vector<double> untouched(6, 0.0);
    EXPECT_FALSE(cyclic->write_summing_rows([&] { return untouched.data(); }).has_value());
    EXPECT_EQ(untouched, std::vector<double>(6, 0.0));
}

}  // namespace
