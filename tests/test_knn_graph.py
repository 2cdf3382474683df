"""knn_graph: input layouts against brute force, errors, worked values, recall on isotropic and on
clustered rows, and the round trip."""
import numpy as np
import pytest

import tavrel

FLOOR = 0.0010000000474974513  # float32 0.001 widened


def unit_rows(n, dim, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, dim)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def neighbours_by_source(edges):
    out = {}
    for s, t, w in edges:
        out.setdefault(s, []).append((t, w))
    return out


def brute_force(x, k):
    """The exact graph for unit rows: each row's k nearest others, nearest first, with 1 - d weights."""
    x = np.asarray(x, dtype=np.float64)
    sims = x @ x.T
    np.fill_diagonal(sims, -np.inf)
    k_eff = min(k, len(x) - 1)
    return {i: [(int(j), max(sims[i, j], 0.001)) for j in np.argsort(-sims[i], kind="stable")[:k_eff]]
            for i in range(len(x)) if k_eff > 0}


def assert_exact(edges, x, k):
    got = neighbours_by_source(edges)
    want = brute_force(x, k)
    assert sorted(got) == sorted(want)
    for i in want:
        assert [t for t, _ in got[i]] == [t for t, _ in want[i]], i
        assert [w for _, w in got[i]] == pytest.approx([w for _, w in want[i]], rel=1e-5, abs=1e-6)
    assert [s for s, _, _ in edges] == sorted(s for s, _, _ in edges)  # grouped by source


X = unit_rows(12, 6, 0)


def strided_view():
    big = np.zeros((24, 18), dtype=np.float32)
    big[::2, ::3] = X
    return big[::2, ::3]


def unaligned_copy():
    raw = np.zeros(X.size * 4 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float32).reshape(X.shape)
    view[...] = X
    assert not view.flags.aligned
    return view


def read_only():
    y = X.copy()
    y.setflags(write=False)
    return y


LAYOUTS = {
    "c_order": lambda: X,
    "fortran": lambda: np.asfortranarray(X),
    "strided": strided_view,
    "unaligned": unaligned_copy,
    "read_only": read_only,
    "float64": lambda: X.astype(np.float64),
    "float64_fortran": lambda: np.asfortranarray(X.astype(np.float64)),
    "big_endian": lambda: X.astype(">f4"),
    "list": lambda: X.tolist(),
    "tuples": lambda: tuple(tuple(r) for r in X.tolist()),
    "list_of_arrays": lambda: list(X),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("k", [1, 4, 10, 11, 50])
def test_small_inputs_match_brute_force(layout, k):
    x = LAYOUTS[layout]()
    assert_exact(tavrel.knn_graph(x, k=k), X, k)


@pytest.mark.parametrize("view", [
    lambda a: a[::-1],
    lambda a: a[:, ::-1],
    lambda a: a[::-2, ::-1],
    lambda a: a.T.copy().T[3:],
])
def test_negative_strides_and_slices(view):
    y = view(X)
    assert_exact(tavrel.knn_graph(y, k=3), np.array(y), 3)


def test_zero_strides():
    y = np.broadcast_to(X[0], (3, X.shape[1]))
    assert y.strides[0] == 0
    edges = tavrel.knn_graph(y)
    assert sorted((s, t) for s, t, _ in edges) == [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]
    assert len({w for _, _, w in edges}) == 1


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape, exception", [
    ((10**9, 0), RuntimeError),  # no values to copy, so the row count costs nothing
    ((2**40, 16), MemoryError),  # room for the rows cannot be had
    ((2**58, 3), MemoryError),   # nor counted without overflow
])
def test_huge_broadcast_arrays_fail_at_once(dtype, shape, exception):
    y = np.lib.stride_tricks.as_strided(np.zeros(16, dtype), shape=shape, strides=(0, np.dtype(dtype).itemsize))
    with pytest.raises(exception):
        tavrel.knn_graph(y)


def test_integer_array_is_read_as_sequence():
    # No two dot products of a row are equal, so the hits leave no tie for the levels to decide.
    edges = tavrel.knn_graph(np.array([[3, 0], [0, 2], [2, 1]], dtype=np.int64), k=1)
    as_floats = tavrel.knn_graph([[3.0, 0.0], [0.0, 2.0], [2.0, 1.0]], k=1)
    assert edges == as_floats
    # Row 2 meets row 0 (dot 6) before itself (dot 5); weights are 1 - d = the dot products.
    assert edges == [(0, 2, 6.0), (1, 2, 2.0), (2, 0, 6.0)]


@pytest.mark.parametrize("embeddings, exception, message", [
    ([], RuntimeError, "empty input provided"),
    (np.zeros((0, 8), dtype=np.float32), RuntimeError, "empty input provided"),
    ([[], [1.0]], RuntimeError, "dimension mismatch: expected 0, found 1"),
    ([[1.0, 0.0], [0.0, 1.0, 0.0]], RuntimeError, "dimension mismatch: expected 2, found 3"),
    ([[1e30, 0.0], [0.0, 1.0, 0.0]], RuntimeError, "dimension mismatch: expected 2, found 3"),
    (np.zeros((5, 0), dtype=np.float32), RuntimeError, "invalid parameter: dimension must be > 0"),
    ([[], []], RuntimeError, "invalid parameter: dimension must be > 0"),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ([[1.0], 2.0], TypeError, "'float' object is not an instance of 'Sequence'"),
    ([[1.0, "x"]], TypeError, "must be real number, not str"),
])
def test_errors(embeddings, exception, message):
    with pytest.raises(exception) as caught:
        tavrel.knn_graph(embeddings)
    assert str(caught.value) == message


def test_texts_are_refused_without_the_argument_name():
    with pytest.raises(TypeError) as at_top:
        tavrel.knn_graph("abc")
    with pytest.raises(TypeError) as in_rows:
        tavrel.knn_graph([[1.0, 0.0], "ab"])
    assert str(at_top.value) == str(in_rows.value)
    assert "argument" not in str(at_top.value)


@pytest.mark.parametrize("k, exception, prefix", [
    (-1, OverflowError, ""),
    (2**64, OverflowError, ""),
    (1.5, TypeError, "argument 'k': "),
    (None, TypeError, "argument 'k': "),
    ("3", TypeError, "argument 'k': "),
])
@pytest.mark.parametrize("embeddings", ["abc", [[1.0, 0.0]], None])
def test_k_is_converted_first(k, exception, prefix, embeddings):
    with pytest.raises(exception) as caught:
        tavrel.knn_graph(embeddings, k=k)
    assert type(caught.value) is exception
    assert str(caught.value).startswith(prefix)
    if not prefix:
        assert "argument" not in str(caught.value)


def test_argument_matching():
    rows = [[1.0, 0.0], [0.6, 0.8]]
    assert tavrel.knn_graph(rows, 1) == tavrel.knn_graph(embeddings=rows, k=1)
    with pytest.raises(TypeError):
        tavrel.knn_graph()
    with pytest.raises(TypeError):
        tavrel.knn_graph(rows, 1, 2)
    with pytest.raises(TypeError):
        tavrel.knn_graph(rows, n=1)


def test_worked_values():
    assert tavrel.knn_graph([[0.6, 0.8]]) == []
    assert tavrel.knn_graph([[1.0, 0.0], [-1.0, 0.0]]) == [(0, 1, FLOOR), (1, 0, FLOOR)]
    two = tavrel.knn_graph(np.array([[1.0, 0.0], [0.6, 0.8]], dtype=np.float32))
    assert two == [(0, 1, two[0][2]), (1, 0, two[0][2])]
    assert two[0][2] == float(np.float32(1.0) - (np.float32(1.0) - np.float32(0.6)))
    for s, t, w in two:
        assert type(s) is int and type(t) is int and type(w) is float
    # k = 0: every row finds only itself.
    assert tavrel.knn_graph(X, k=0) == []


@pytest.mark.parametrize("k", [2**63, 2**64 - 1])
def test_huge_k_behaves_as_n_minus_one(k):
    assert_exact(tavrel.knn_graph(X, k=k), X, len(X) - 1)


def test_nan_row_gets_floor_weights_and_leaves_others_alone():
    x = X.copy()
    x[5] = np.nan
    edges = tavrel.knn_graph(x, k=3)
    clean = [(s, t) for s, t, w in edges if 5 not in (s, t)]
    for s, t, w in edges:
        if 5 in (s, t):
            assert w == FLOOR
    others = np.delete(np.arange(len(X)), 5)
    expected = brute_force(np.delete(X, 5, axis=0), 3)
    want = [(int(others[i]), int(others[j])) for i in expected for j, _ in expected[i]]
    assert clean == want


def test_recall_on_random_unit_rows():
    x = unit_rows(3000, 16, 1)
    k = 10
    edges = tavrel.knn_graph(x, k=k)
    got = neighbours_by_source(edges)
    sims = x[:300].astype(np.float64) @ x.T.astype(np.float64)
    sims[np.arange(300), np.arange(300)] = -np.inf
    exact = np.argsort(-sims, axis=1)[:, :k]
    found = sum(len(set(exact[i]) & {t for t, _ in got.get(i, [])}) for i in range(300))
    assert found / (300 * k) >= 0.95


def clustered_unit_rows(n, dim, clusters, noise, seed):
    """Unit rows around Gaussian centres, row i in cluster i % clusters. Inside a cluster every row is
    about as near to every other, the case where keeping each list's nearest ids cuts rows off."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))
    x = centres[np.arange(n) % clusters] + noise * rng.standard_normal((n, dim))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def test_clustered_rows_find_themselves_and_their_neighbours():
    x = clustered_unit_rows(2000, 64, 10, 0.5, 3)
    k = 10
    got = neighbours_by_source(tavrel.knn_graph(x, k=k))
    # A row whose search does not return the row itself gets k + 1 edges.
    missed = sum(len(got.get(i, [])) > k for i in range(len(x)))
    sims = x.astype(np.float64) @ x.T.astype(np.float64)
    np.fill_diagonal(sims, -np.inf)
    exact = np.argpartition(-sims, k, axis=1)[:, :k]
    found = [{t for t, _ in got.get(i, [])[:k]} for i in range(len(x))]
    recall = np.mean([len(set(exact[i].tolist()) & found[i]) / k for i in range(len(x))])
    # Each row's search starts at the row's own node too, so a distinct unit row always finds itself,
    # whatever the levels. Measured over 1000 builds: recall 0.9995 to 0.9997. Lists cut back to their
    # nearest ids gave recall 0.54 to 0.99 and 98 to 946 missed rows.
    assert missed == 0
    assert recall >= 0.99


def rows_with_copies(kind):
    """Rows that repeat exactly: 300 unit rows each stored twice, or clustered unit rows of which 30%
    are replaced by copies of other rows."""
    if kind == "every row twice":
        return np.repeat(unit_rows(300, 16, 4), 2, axis=0)
    rng = np.random.default_rng(5)
    x = clustered_unit_rows(2000, 32, 10, 0.5, 5)
    copies = rng.choice(len(x), 600, replace=False)
    x[copies] = x[rng.choice(np.setdiff1d(np.arange(len(x)), copies), len(copies))]
    return x


def copy_family(kind):
    """Rows with groups of exact copies: the two sets above; 60 copies of one row among clustered rows
    ("group above k") or 40 ("group below k"), some with -0.0 where the row has +0.0; 200 equal rows
    ("identical")."""
    if kind in ("every row twice", "clustered, 30% copies"):
        return rows_with_copies(kind)
    if kind == "identical":
        return np.repeat(unit_rows(1, 16, 6), 200, axis=0)
    x = clustered_unit_rows(1500, 32, 10, 0.5, 7)
    x[:, 0] = np.where(np.arange(len(x)) % 3 == 0, 0.0, x[:, 0])  # some rows with a +0.0 to copy
    size = 60 if kind == "group above k" else 40
    group = np.random.default_rng(8).choice(np.flatnonzero(np.arange(len(x)) % 3 == 0), size, replace=False)
    x[group] = x[group[0]]
    x[group[::2], 0] = -0.0
    assert (x[group].view(np.uint32) != x[group[0]].view(np.uint32)).any()  # not all bitwise equal
    return x


def copy_groups(x):
    """The group of equal rows (-0.0 read as +0.0) of each row that has copies."""
    _, inverse = np.unique(x + np.float32(0.0), axis=0, return_inverse=True)
    groups = {}
    for i, g in enumerate(inverse.ravel().tolist()):
        groups.setdefault(g, set()).add(i)
    return {i: members for members in groups.values() if len(members) > 1 for i in members}


# Exact copies are grouped before the index is built, so what follows holds for every build: a member's
# edges go first to all of its copies, at one weight (only to copies, when it has more than k), and
# every row, copies of one another or not, gets min(k, n - 1) edges. (While copies went into the index,
# a copy could reject every other member of a neighbour list and leave the pair on an island: 78% and
# 63% of builds of the first two sets had a row below k edges.)
@pytest.mark.parametrize("kind, k", [("every row twice", 10), ("clustered, 30% copies", 10),
                                     ("group above k", 10), ("group below k", 50),
                                     ("identical", 10), ("identical", 20), ("identical", 50)])
def test_copies_come_first(kind, k):
    x = copy_family(kind)
    groups = copy_groups(x)
    for _ in range(3):
        got = neighbours_by_source(tavrel.knn_graph(x, k=k))
        assert all(len(got.get(i, [])) == min(k, len(x) - 1) for i in range(len(x)))
        for i, members in groups.items():
            first = got[i][:len(members) - 1]
            assert len(first) == min(k, len(members) - 1)
            assert {t for t, _ in first} <= members - {i}
            assert len({w for _, w in first}) == 1  # one distance to every copy


@pytest.mark.parametrize("rows, bad_row", [
    (unit_rows(50, 8, 9) * np.float32(1e30), 0),       # dot products near 1e60
    ([[1.0, 0.0], [0.0, 1.0], [0.0, 1e39]], 2),         # a float64 value past float32: an infinity
    ([[1.0, 0.0], [0.0, np.inf]], 1),
    ([[1.0, 0.0], [float(np.nextafter(np.float32(2.0**63), np.float32(np.inf))), 0.0]], 1),
])
def test_rows_too_large_for_float32_similarities_are_refused(rows, bad_row):
    with pytest.raises(ValueError) as caught:
        tavrel.knn_graph(rows)
    assert str(caught.value).startswith(f"embedding row {bad_row} is too large")


def test_rows_up_to_the_norm_bound_give_finite_weights():
    # Squared norms of 2**126 at most: the largest dot products the float32 kernels meet stay finite.
    rows = [[2.0**63, 0.0], [0.0, 2.0**63], [2.0**62, 2.0**62], [2.0**63, 0.0], [np.nan, 1e30]]
    edges = tavrel.knn_graph(rows, k=4)
    assert all(np.isfinite(w) for _, _, w in edges)
    assert (0, 3, 2.0**126) in edges and (3, 0, 2.0**126) in edges


def planted_points():
    """Four clusters of 50 unit rows around orthogonal centres."""
    rng = np.random.default_rng(2)
    truth = np.repeat(np.arange(4), 50)
    points = np.eye(16)[truth] + 0.2 * rng.standard_normal((len(truth), 16))
    return (points / np.linalg.norm(points, axis=1, keepdims=True)).astype(np.float32), truth


def purity(labels, truth):
    """Share of points in the majority cluster of their community."""
    return sum(np.bincount(truth[labels == c]).max() for c in set(labels.tolist())) / len(truth)


@pytest.mark.parametrize("detector, whole_clusters", [("louvain", True), ("leiden", False)])
def test_round_trip_finds_planted_clusters(detector, whole_clusters):
    if not hasattr(tavrel, detector):
        pytest.skip(f"{detector} is not in this build")
    points, truth = planted_points()
    labels = np.asarray(getattr(tavrel, detector)(tavrel.knn_graph(points, k=10), len(points)))
    assert purity(labels, truth) >= 0.95
    if whole_clusters:
        # Leiden works on one level and may split a cluster; Louvain should recover each one.
        assert purity(truth, labels) >= 0.95


def test_docstring_and_signature():
    assert tavrel.knn_graph.__text_signature__ == "(embeddings, k=10)"
    assert tavrel.knn_graph.__doc__ == "\n".join([
        "Build a k-nearest-neighbor graph from embeddings.",
        "",
        "Uses HNSW for approximate nearest neighbor search. The resulting edge",
        "list can be passed directly to leiden/louvain/label_propagation.",
        "",
        "Args:",
        "    embeddings: 2D array of shape (n, dim), dtype float32. Each row is",
        "        an embedding vector. Accepts numpy ndarray or list[list[float]].",
        "    k: Number of neighbors per node (default 10).",
        "",
        "Returns:",
        "    list[tuple[int, int, float]]: Edge list as (source, target, weight).",
        "        Weights are similarity scores (higher = more similar).",
    ])
