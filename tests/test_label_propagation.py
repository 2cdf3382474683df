"""Label propagation: forced outcomes, argument handling, and its random choices checked statistically."""
import math
import os
import random

import pytest

import tavrel


def _clique(nodes):
    return [(a, b, 1.0) for i, a in enumerate(nodes) for b in nodes[i + 1:]]


def test_signature_and_docstring():
    assert tavrel.label_propagation.__text_signature__ == "(edges, n_nodes)"
    assert tavrel.label_propagation.__doc__ == (
        "Label propagation community detection on a weighted undirected graph.\n"
        "\n"
        "Args:\n"
        "    edges: Edge list as [(source, target, weight), ...].\n"
        "    n_nodes: Total number of nodes.\n"
        "\n"
        "Returns:\n"
        "    numpy.ndarray: Community assignment for each node, dtype int64.")


@pytest.mark.parametrize("edges, n, expected", [
    ([], 3, [0, 1, 2]),
    ([(0, 1, 1.0)], 2, [0, 0]),
    ([(1, 0, 1.0)], 2, [0, 0]),
    ([(0, 0, 1.0)], 1, [0]),
    ([(3, 4, 1.0)], 6, [0, 1, 2, 3, 3, 4]),  # isolated nodes stay alone
    # Two separate cliques numbered by their smallest node; weights of any value change nothing.
    (_clique([4, 5, 6, 7]) + _clique([1, 2, 3]), 8, [0, 1, 1, 1, 2, 2, 2, 2]),
    ([(a, b, w) for (a, b, _), w in zip(_clique([0, 1, 2, 3]), [float("nan"), -1.0, 0.0, 1e300, 2, 3])],
     4, [0, 0, 0, 0]),
])
def test_forced_outcomes(edges, n, expected):
    labels = tavrel.label_propagation(edges, n)
    assert labels.dtype.name == "int64"
    assert list(labels) == expected


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (([], 0), {}, RuntimeError, "empty input provided"),
    (([(0, 1, 1.0)], 0), {}, ValueError, "edge (0, 1) exceeds n_nodes=0"),
    (([(0, 5, 1.0), (9, 1, 1.0)], 3), {}, ValueError, "edge (0, 5) exceeds n_nodes=3"),
    ((), {}, TypeError, "label_propagation() missing 2 required positional arguments: 'edges' and 'n_nodes'"),
    (([], 1, 1.0), {}, TypeError, "label_propagation() takes 2 positional arguments but 3 were given"),
    (([],), {"resolution": 1.0}, TypeError, "label_propagation() got an unexpected keyword argument 'resolution'"),
    (([(0, 1, 1.0, 2.0)], 2), {}, ValueError, "expected tuple of length 3, but got tuple of length 4"),
])
def test_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as caught:
        tavrel.label_propagation(*args, **kwargs)
    assert type(caught.value) is exc
    assert str(caught.value) == message


@pytest.mark.parametrize("args, exc, prefix", [
    (("abc", 2), TypeError, "argument 'edges': "),
    (([(0, 1, None)], 2), TypeError, "argument 'edges': "),
    (([(0, 1, 1.0)], "2"), TypeError, "argument 'n_nodes': "),
    (([(-1, 1, 1.0)], 2), OverflowError, ""),
    (([(0, 1, 1.0)], 2 ** 64), OverflowError, ""),
    (([(0, 1, "x")], -1), TypeError, "argument 'edges': "),  # edges are converted first
])
def test_conversion_errors(args, exc, prefix):
    with pytest.raises(exc) as caught:
        tavrel.label_propagation(*args)
    assert type(caught.value) is exc
    assert str(caught.value).startswith(prefix)
    if exc is OverflowError:
        assert not str(caught.value).startswith("argument")


def test_neighbours_are_counted_not_weighed():
    # Node 0 has two parallel edges into clique {1..5} and one heavy edge into clique {6..10}. Once
    # nothing changes, two votes beat one, whatever the weights.
    edges = [(0, 1, 0.001), (1, 0, 0.001), (0, 6, 1e9)] + _clique([1, 2, 3, 4, 5]) + _clique([6, 7, 8, 9, 10])
    for _ in range(200):
        labels = tavrel.label_propagation(edges, 11)
        assert labels[0] == labels[1]


def test_ties_are_drawn_uniformly():
    # Node 8 touches clique {0..3} once and clique {4..7} once: when the cliques end apart, it joins
    # either with equal chance, whichever neighbour comes first in its edge list.
    edges = _clique([0, 1, 2, 3]) + _clique([4, 5, 6, 7]) + [(8, 0, 1.0), (8, 4, 1.0)]
    with_first = apart = 0
    for _ in range(6000):
        labels = tavrel.label_propagation(edges, 9)
        if labels[0] != labels[4]:
            apart += 1
            with_first += labels[8] == labels[0]
            assert labels[8] in (labels[0], labels[4])
    # The cliques end apart in about 99% of runs. A fair draw leaves a band of seven standard
    # deviations (about 270 of some 5950 runs) with a chance near 10^-12; a lean of 5% does not fit in.
    assert apart > 3000
    assert abs(with_first - apart / 2) < 7 * math.sqrt(apart / 4)


def test_own_label_has_no_precedence_in_a_tie():
    # Node 4 has a self-loop and one edge into clique {0..3}: one vote for its own label, one for the
    # clique's. It must sometimes stay alone and sometimes join.
    edges = _clique([0, 1, 2, 3]) + [(4, 4, 1.0), (4, 0, 1.0)]
    joined = sum(int(tavrel.label_propagation(edges, 5)[4] == 0) for _ in range(300))
    assert 0 < joined < 300


def test_random_graph_results_are_compact_labellings():
    # Only what holds for every draw: a run that spends its pass budget while tied nodes still flip
    # can end with a node that no longer holds its neighbours' most frequent label, so that is not
    # asserted here (the C++ tests replay fixed streams against a plain version instead).
    rng = random.Random(2)
    for _ in range(100):
        n = rng.randrange(1, 60)
        edges = [(rng.randrange(n), rng.randrange(n), 1.0) for _ in range(rng.randrange(0, 3 * n))]
        labels = [int(x) for x in tavrel.label_propagation(edges, n)]
        assert len(labels) == n
        distinct = sorted(set(labels))
        assert distinct == list(range(len(distinct)))
        # Labels travel along edges only, so a community never spans two components, and a node
        # without neighbours other than itself stays alone.
        component = list(range(n))

        def root(v):
            while component[v] != v:
                component[v] = component[component[v]]
                v = component[v]
            return v

        for a, b, _ in edges:
            component[root(a)] = root(b)
        by_label = {}
        for node in range(n):
            by_label.setdefault(labels[node], set()).add(root(node))
        assert all(len(roots) == 1 for roots in by_label.values())
        linked = {a for a, b, _ in edges if a != b} | {b for a, b, _ in edges if a != b}
        for node in set(range(n)) - linked:
            assert labels.count(labels[node]) == 1


def _tie_gadgets(count):
    """`count` copies of a node tied between two separate 4-cliques. The node ends with either clique
    with a chance near one half (the cliques rarely merge), so two independent streams give the same
    partition with a chance of about 2 ** -count."""
    edges = []
    for g in range(count):
        base = 9 * g
        edges += _clique(list(range(base, base + 4))) + _clique(list(range(base + 4, base + 8)))
        edges += [(base + 8, base, 1.0), (base + 8, base + 4, 1.0)]
    return edges, 9 * count


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_children_draw_their_own_streams():
    edges, n = _tie_gadgets(150)
    tavrel.label_propagation(edges, n)  # the parent's generator exists before the fork
    results = []
    for _ in range(4):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(read_end)
                os.write(write_end, tavrel.label_propagation(edges, n).tobytes())
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            results.append(pipe.read())
        assert os.waitpid(pid, 0)[1] == 0
    results.append(tavrel.label_propagation(edges, n).tobytes())
    assert all(len(r) == 8 * n for r in results)
    assert len(set(results)) == len(results)
