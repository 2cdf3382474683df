"""Summing matrices: the two-level star and the matrix of a merge-history tree."""
import math

import numpy as np
import pytest

import tavrel


@pytest.mark.parametrize("n, expected", [
    (0, np.ones((1, 0))),
    (1, [[1.0], [1.0]]),
    (2, [[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]]),
    (3, [[1, 1, 1], [1, 0, 0], [0, 1, 0], [0, 0, 1]]),
])
def test_simple_star(n, expected):
    s = tavrel.simple_star_matrix(n)
    assert s.dtype == np.float64
    assert s.flags.c_contiguous and s.flags.writeable
    np.testing.assert_array_equal(s, np.asarray(expected, dtype=float).reshape(n + 1, n))


@pytest.mark.parametrize("merges, n_leaves, expected", [
    ([(0, 1, 0.5, 2)], 2, [[1, 0], [0, 1], [1, 1]]),
    ([(0, 1, 0.5, 2), (3, 2, 1.0, 3)], 3, [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 1, 1]]),
    # Leaf 0 named twice keeps the later parent; neither merge node has a parent of its own.
    ([(0, 1, 0.5, 2), (0, 2, 0.7, 2)], 3, [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 0], [1, 0, 1]]),
    # Heights and sizes are carried, never read.
    ([(0, 1, math.nan, 0)], 2, [[1, 0], [0, 1], [1, 1]]),
    ([(1, 0, -4.0, 2**64 - 1)], 2, [[1, 0], [0, 1], [1, 1]]),
    ([(True, 0, 1, 2)], 2, [[1, 0], [0, 1], [1, 1]]),
    ([], 3, np.eye(3)),
])
def test_tree(merges, n_leaves, expected):
    s = tavrel.summing_matrix_from_tree(merges, n_leaves)
    assert s.dtype == np.float64 and s.flags.c_contiguous
    np.testing.assert_array_equal(s, np.asarray(expected, dtype=float))


def test_empty_tree_has_shape_0_by_0():
    assert tavrel.summing_matrix_from_tree([], 0).shape == (0, 0)


def test_keywords_and_tuple_subclasses():
    from collections import namedtuple
    Step = namedtuple("Step", "a b height size")
    s = tavrel.summing_matrix_from_tree(n_leaves=2, merges=(Step(0, 1, 2.0, 2),))
    np.testing.assert_array_equal(s, [[1, 0], [0, 1], [1, 1]])
    np.testing.assert_array_equal(tavrel.simple_star_matrix(n_leaves=1), [[1.0], [1.0]])


def test_two_leaf_tree_is_the_star_with_its_total_last():
    star = tavrel.simple_star_matrix(2)
    tree = tavrel.summing_matrix_from_tree([(0, 1, 2.0, 2)], 2)
    np.testing.assert_array_equal(tree, np.roll(star, -1, axis=0))


def test_every_column_marks_the_leaf_and_its_ancestors():
    rng = np.random.default_rng(5)
    n = 40
    clusters = list(range(n))
    merges = []
    parent = {}
    while len(clusters) > 1:
        a, b = rng.choice(len(clusters), 2, replace=False)
        new = n + len(merges)
        merges.append((clusters[a], clusters[b], float(len(merges)), 2))
        parent[clusters[a]] = parent[clusters[b]] = new
        clusters = [c for i, c in enumerate(clusters) if i not in (a, b)] + [new]
    s = tavrel.summing_matrix_from_tree(merges, n)
    assert s.shape == (2 * n - 1, n)
    for leaf in range(n):
        node, expected = leaf, set()
        while True:
            expected.add(node)
            if node not in parent:
                break
            node = parent[node]
        assert set(np.flatnonzero(s[:, leaf])) == expected
    np.testing.assert_array_equal(s[-1], np.ones(n))  # the last merge is the grand total


def test_results_are_new_arrays():
    first = tavrel.simple_star_matrix(2)
    first[:] = 7.0
    np.testing.assert_array_equal(tavrel.simple_star_matrix(2), [[1, 1], [1, 0], [0, 1]])
    tree = tavrel.summing_matrix_from_tree([(0, 1, 0.5, 2)], 2)
    assert tree is not tavrel.summing_matrix_from_tree([(0, 1, 0.5, 2)], 2)


@pytest.mark.parametrize("call, error, message", [
    (lambda: tavrel.simple_star_matrix(-1), OverflowError, None),
    (lambda: tavrel.simple_star_matrix(2**64), OverflowError, None),
    (lambda: tavrel.simple_star_matrix("3"), TypeError, "argument 'n_leaves': "),
    (lambda: tavrel.simple_star_matrix(2.0), TypeError, "argument 'n_leaves': "),
    (lambda: tavrel.simple_star_matrix(), TypeError,
     "simple_star_matrix() missing 1 required positional argument: 'n_leaves'"),
    (lambda: tavrel.simple_star_matrix(1, 2), TypeError,
     "simple_star_matrix() takes 1 positional arguments but 2 were given"),
    (lambda: tavrel.summing_matrix_from_tree([[0, 1, 0.5, 2]], 2), TypeError,
     "argument 'merges': 'list' object is not an instance of 'tuple'"),
    (lambda: tavrel.summing_matrix_from_tree("ab", 2), TypeError, "argument 'merges': "),
    (lambda: tavrel.summing_matrix_from_tree(None, 2), TypeError,
     "argument 'merges': 'None' is not an instance of 'Sequence'"),
    (lambda: tavrel.summing_matrix_from_tree([(0, 1, 0.5)], 2), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda: tavrel.summing_matrix_from_tree([(0, 1, 0.5, -2)], 2), OverflowError, None),
    (lambda: tavrel.summing_matrix_from_tree([(0, 1, "x", 2)], 2), TypeError, "argument 'merges': "),
    # merges are converted before n_leaves.
    (lambda: tavrel.summing_matrix_from_tree([(0, 1, 0.5)], "x"), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda: tavrel.summing_matrix_from_tree([], None), TypeError, "argument 'n_leaves': "),
    (lambda: tavrel.summing_matrix_from_tree([]), TypeError,
     "summing_matrix_from_tree() missing 1 required positional argument: 'n_leaves'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value).startswith(message)


@pytest.mark.parametrize("merges, n_leaves, message", [
    ([(0, 5, 0.5, 2)], 2, "merge 0 names cluster 5, but the tree has only 3 nodes"),
    ([(0, 1, 0.5, 2), (4, 2, 0.6, 2)], 2, "merge 1 names cluster 4, but the tree has only 4 nodes"),
    ([(0, 1, 0.5, 2)], 0, "merge 0 names cluster 1, but the tree has only 1 nodes"),
    ([(0, 2, 0.5, 2)], 2, "parent links form a cycle through node 2"),
    ([(0, 3, 0.5, 2), (2, 1, 0.6, 2)], 2, "parent links form a cycle through node "),
    # Found before the 200,002 x 200,000 matrix (320 GB) is allocated.
    ([(0, 200_001, 1.0, 2), (200_000, 2, 1.0, 2)], 200_000, "parent links form a cycle through node "),
    ([], 2**31 + 1, "a tree of 2147483649 leaves and 0 merges exceeds the limit of 2147483648 nodes"),
    ([(0, 1, 0.5, 2)], 2**31, "a tree of 2147483648 leaves and 1 merges exceeds the limit"),
])
def test_histories_that_are_no_tree(merges, n_leaves, message):
    with pytest.raises(ValueError) as caught:
        tavrel.summing_matrix_from_tree(merges, n_leaves)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("call", [
    lambda: tavrel.simple_star_matrix(2**64 - 1),
    lambda: tavrel.simple_star_matrix(2**40),
    lambda: tavrel.summing_matrix_from_tree([], 2**31),
])
def test_impossible_sizes_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_a_tree_whose_rows_fill_whole_pages_equals_the_row_sums():
    # 2,048 leaves make a 32 MiB result whose regions near the root are mostly written: those get huge
    # pages, the sparse ones small pages; either way the matrix is the one of the row sums.
    n = 2048
    merges = [(2 * t, 2 * t + 1, 1.0, 2) for t in range(n // 2)]  # pairs, then pairs of pairs, ...
    level, start = n // 2, n
    while level > 1:
        merges += [(start + 2 * t, start + 2 * t + 1, 1.0, 2) for t in range(level // 2)]
        start += level
        level //= 2
    s = tavrel.summing_matrix_from_tree(merges, n)
    expected = np.zeros((2 * n - 1, n))
    expected[:n] = np.eye(n)
    for t, (a, b, _, _) in enumerate(merges):
        expected[n + t] = expected[a] + expected[b]
    np.testing.assert_array_equal(s, expected)
