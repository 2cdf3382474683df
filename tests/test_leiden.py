"""Leiden: small graphs with known answers, argument order, weight checks and random-graph properties."""
import math
import random
import subprocess
import sys
import textwrap

import pytest

import tavrel

TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5)]

# Node 2 leaves behind part of the community it helped form; the stranded pair {1, 2} is split off
# under a fresh id and therefore gets the last label.
SPLIT_GRAPH = [(2, 3, 3.0), (4, 5, 2.0), (3, 4, 4.0), (0, 3, 2.0), (0, 5, 1.0), (3, 4, 6.0), (1, 2, 1.0),
               (4, 5, 1.0)]


def test_signature_and_docstring():
    assert tavrel.leiden.__text_signature__ == "(edges, n_nodes, resolution=1.0, seed=None)"
    assert tavrel.leiden.__doc__ == (
        "Leiden community detection on a weighted undirected graph.\n"
        "\n"
        "Args:\n"
        "    edges: Edge list as [(source, target, weight), ...].\n"
        "    n_nodes: Total number of nodes.\n"
        "    resolution: Modularity resolution (default 1.0). Higher values\n"
        "        produce more communities.\n"
        "    seed: Random seed for reproducibility.\n"
        "\n"
        "Returns:\n"
        "    numpy.ndarray: Community assignment for each node, dtype int64.")


@pytest.mark.parametrize("edges, n, expected", [
    ([], 3, [0, 1, 2]),
    ([(0, 1, 1.0)], 3, [0, 0, 1]),
    ([(1, 0, 1.0)], 2, [0, 0]),  # listed larger-first only: still an edge
    ([(1, 0, 1.0), (2, 1, 1.0)], 3, [0, 0, 0]),
    ([(0, 0, 1.0), (1, 1, 1.0)], 2, [0, 1]),  # self-loops are ignored
    ([(0, 1, 1.0), (1, 2, -1.0)], 3, [0, 1, 2]),  # total weight 0: nobody moves
    ([(0, 1, 0.0)], 2, [0, 1]),
    ([(0, 1, 1.0), (1, 2, 1.0)], 3, [0, 0, 0]),
    ([(0, 1, 1.0), (0, 2, 1.0), (0, 3, 1.0)], 4, [0, 0, 0, 0]),
    ([(a, b, 1.0) for a, b in TRIANGLES], 6, [0, 0, 0, 1, 1, 1]),
    ([(a, b, 1.0) for a, b in TRIANGLES] + [(2, 3, 1.0)], 6, [0, 0, 0, 1, 1, 1]),
    ([(b, a, 1.0) for a, b in TRIANGLES] + [(a, b, 1.0) for a, b in TRIANGLES], 6, [0, 0, 0, 1, 1, 1]),
    (SPLIT_GRAPH, 6, [0, 2, 2, 1, 1, 0]),
])
def test_cases(edges, n, expected):
    labels = tavrel.leiden(edges, n)
    assert labels.dtype.name == "int64"
    assert list(labels) == expected


def test_repeated_edge_weighs_like_its_sum_and_reverse_twin_counts_once():
    # Node 6 hangs between triangle {0,1,2} (through node 0) and triangle {3,4,5} (through node 3,
    # weight 1.5): it joins the first one only when its link there weighs 2.
    base = [(a, b, 1.0) for a, b in TRIANGLES] + [(3, 6, 1.5)]
    once = tavrel.leiden(base + [(0, 6, 1.0)], 7)
    assert once[6] == once[3]
    assert list(tavrel.leiden(base + [(0, 6, 1.0), (6, 0, 1.0)], 7)) == list(once)
    twice = tavrel.leiden(base + [(0, 6, 1.0), (0, 6, 1.0)], 7)
    assert twice[6] == twice[0]
    assert list(tavrel.leiden(base + [(0, 6, 2.0)], 7)) == list(twice)


def test_empty_graph_and_edge_check():
    with pytest.raises(RuntimeError, match="^empty input provided$"):
        tavrel.leiden([], 0)
    with pytest.raises(ValueError, match=r"^edge \(0, 1\) exceeds n_nodes=0$"):
        tavrel.leiden([(0, 1, 1.0)], 0)
    with pytest.raises(ValueError, match=r"^edge \(7, 8\) exceeds n_nodes=5$"):
        tavrel.leiden([(0, 1, 1.0), (7, 8, 1.0), (9, 0, 1.0)], 5)


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError, "leiden() missing 2 required positional arguments: 'edges' and 'n_nodes'"),
    (([], 2, 1.0, None, 5), {}, TypeError, "leiden() takes from 2 to 4 positional arguments but 5 were given"),
    (([], 2), {"max_iterations": 3}, TypeError, "leiden() got an unexpected keyword argument 'max_iterations'"),
    (([], 2, 1.0), {"resolution": 1.0}, TypeError, "leiden() got multiple values for argument 'resolution'"),
])
def test_argument_matching(args, kwargs, exc, message):
    with pytest.raises(exc) as caught:
        tavrel.leiden(*args, **kwargs)
    assert str(caught.value) == message


# Parameters are converted in order and the edge and weight checks come last, so the earliest bad
# parameter decides the error.
@pytest.mark.parametrize("args, exc, prefix", [
    (([(0, 1)], 2), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (([[0, 1, 1.0]], 2), TypeError, "argument 'edges': "),
    (([(0, 1, 1.0)], 2.5), TypeError, "argument 'n_nodes': "),
    (([(0, 1, 1.0)], -2), OverflowError, ""),
    (([(0, 1, 1.0)], 2.5, None, -1), TypeError, "argument 'n_nodes': "),
    (([(0, 1, 1.0)], 2, None), TypeError, "argument 'resolution': "),
    (([(0, 1, 1.0)], 2, None, -1), TypeError, "argument 'resolution': "),
    (([(0, 1, 1.0)], 2, 1.0, "7"), TypeError, "argument 'seed': "),
    (([(0, 1, 1.0)], 2, 1.0, 1.5), TypeError, "argument 'seed': "),
    (([(0, 1, 1.0)], 2, 1.0, -1), OverflowError, ""),
    (([(0, 1, 1.0)], 2, 1.0, 2 ** 64), OverflowError, ""),
    (([(5, 0, 1.0)], 2, 1.0, -1), OverflowError, ""),  # the seed is converted before the edge check
    (([(5, 0, float("nan"))], 2), ValueError, "edge (5, 0) exceeds n_nodes=2"),  # range before weight
])
def test_conversion_order(args, exc, prefix):
    with pytest.raises(exc) as caught:
        tavrel.leiden(*args)
    assert type(caught.value) is exc
    assert str(caught.value).startswith(prefix)
    if exc is OverflowError:
        assert not str(caught.value).startswith("argument")


def test_seed_is_checked_but_never_changes_the_result():
    edges = [(a, b, 1.0) for a, b in TRIANGLES] + [(2, 3, 0.5)]
    expected = list(tavrel.leiden(edges, 6))
    for seed in (None, 0, 7, 8, 2 ** 64 - 1, True):
        assert list(tavrel.leiden(edges, 6, seed=seed)) == expected
    assert list(tavrel.leiden(edges, 6, 2)) == list(tavrel.leiden(edges, 6, 2.0))


@pytest.mark.parametrize("weight", [float("nan"), float("inf"), -float("inf"), 1e39, -3.5e38])
def test_non_finite_weight_is_refused_naming_the_first_such_edge(weight):
    edges = [(0, 1, 1.0), (1, 2, weight), (2, 0, float("nan"))]
    with pytest.raises(ValueError) as caught:
        tavrel.leiden(edges, 3)
    assert str(caught.value).startswith("edge (1, 2) has weight ")


# A bad weight is refused before the graph of n_nodes nodes is built. The address space is capped far
# below what that graph needs, so building it first would end in MemoryError instead. (Under the
# sanitizers, whose runtime has mapped its shadow memory already, there is no cap.)
def test_bad_weight_is_refused_before_the_graph_is_built():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, resource, tavrel
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
        for n_nodes in (10**8, 2**32 - 2):
            try:
                tavrel.leiden([(0, 1, float("nan"))], n_nodes)
            except ValueError as error:
                assert str(error).startswith("edge (0, 1) has weight nan"), error
            else:
                raise AssertionError("no error")
        print("ok")
    """)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_largest_float32_weight_is_accepted():
    assert list(tavrel.leiden([(0, 1, 3.4028234e38)], 3)) == [0, 0, 1]


def test_labels_do_not_change_between_calls():
    rng = random.Random(4)
    edges = [(rng.randrange(300), rng.randrange(300), rng.choice([0.5, 1.0, 2.0])) for _ in range(1200)]
    first = list(tavrel.leiden(edges, 300))
    assert all(list(tavrel.leiden(edges, 300)) == first for _ in range(3))


def _modularity(n, edges, labels, resolution=1.0):
    """Weighted modularity of the edges that the detector counts (smaller index first, no self-loops)."""
    pairs = {(a, b) for a, b, _ in edges if a < b}
    counted = [(min(a, b), max(a, b), w) for a, b, w in edges
               if a < b or (a > b and (b, a) not in pairs)]
    two_m = 2.0 * sum(w for _, _, w in counted)
    degree = [0.0] * n
    inside = {}
    for a, b, w in counted:
        degree[a] += w
        degree[b] += w
        if labels[a] == labels[b]:
            inside[labels[a]] = inside.get(labels[a], 0.0) + 2.0 * w
    total = {}
    for node, label in enumerate(labels):
        total[label] = total.get(label, 0.0) + degree[node]
    return sum(inside.get(c, 0.0) / two_m - resolution * (t / two_m) ** 2 for c, t in total.items())


def _random_graph(rng):
    n = rng.randrange(1, 80)
    edges = []
    for _ in range(rng.randrange(0, 4 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        edges.append((a, b, rng.choice([0.25, 1.0, 1.0, 3.0])))
    # A few planted groups make the partition non-trivial.
    for group in range(0, n, 8):
        members = list(range(group, min(n, group + 8)))
        edges += [(a, b, 1.0) for a in members for b in members if a < b and rng.random() < 0.6]
    rng.shuffle(edges)
    return n, edges


def test_random_graph_properties():
    rng = random.Random(11)
    for _ in range(150):
        n, edges = _random_graph(rng)
        resolution = rng.choice([0.5, 1.0, 2.0])
        labels = [int(x) for x in tavrel.leiden(edges, n, resolution)]
        assert len(labels) == n
        assert sorted(set(labels)) == list(range(len(set(labels))))
        # Every community is connected through edges inside it.
        adjacency = {v: set() for v in range(n)}
        for a, b, _ in edges:
            if a != b and labels[a] == labels[b]:
                adjacency[a].add(b)
                adjacency[b].add(a)
        for community in set(labels):
            members = {v for v in range(n) if labels[v] == community}
            start = next(iter(members))
            seen, stack = {start}, [start]
            while stack:
                for v in adjacency[stack.pop()]:
                    if v not in seen:
                        seen.add(v)
                        stack.append(v)
            assert seen == members
        if any(a != b for a, b, _ in edges):
            assert _modularity(n, edges, labels, resolution) >= _modularity(n, edges, range(n), resolution) - 1e-9


def test_recovers_planted_groups():
    # Four groups of 25 nodes, dense inside and sparse between: a single level of moves finds them.
    rng = random.Random(8)
    group = [v // 25 for v in range(100)]
    edges = [(a, b, 1.0) for a in range(100) for b in range(a + 1, 100)
             if rng.random() < (0.4 if group[a] == group[b] else 0.01)]
    labels = tavrel.leiden(edges, 100)
    agree = sum((labels[a] == labels[b]) == (group[a] == group[b]) for a in range(100) for b in range(a))
    assert agree / (100 * 99 / 2) > 0.98
