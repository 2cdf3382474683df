"""Louvain: the detector's cases, and its modularity against an independent oracle."""
import math
import random

import pytest

import tavrel

TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5)]


@pytest.mark.parametrize("edges, n, expected", [
    ([], 3, [0, 1, 2]),
    ([(0, 1, 1.0)], 2, [0, 0]),
    ([(1, 0, 1.0)], 2, [0, 0]),  # a pair listed only larger-first still counts
    ([(0, 1, 1.0)], 3, [0, 0, 1]),
    ([(0, 0, 1.0), (1, 1, 1.0), (2, 2, 1.0)], 3, [0, 1, 2]),
    ([(a, b, 1.0) for a, b in TRIANGLES], 6, [0, 0, 0, 1, 1, 1]),
    ([(b, a, 1.0) for a, b in TRIANGLES], 6, [0, 0, 0, 1, 1, 1]),
])
def test_cases(edges, n, expected):
    assert list(tavrel.louvain(edges, n)) == expected


def test_empty_graph():
    with pytest.raises(RuntimeError) as caught:
        tavrel.louvain([], 0)
    assert str(caught.value) == "empty input provided"


@pytest.mark.parametrize("weight", [5.0, 0.001, 1e9, -3.0, 0.0, float("nan")])
def test_weights_are_never_read(weight):
    assert list(tavrel.louvain([(a, b, weight) for a, b in TRIANGLES], 6)) == [0, 0, 0, 1, 1, 1]


def test_nan_resolution_moves_nothing():
    assert list(tavrel.louvain([(a, b, 1.0) for a, b in TRIANGLES], 6, float("nan"))) == list(range(6))


def test_symmetric_listing_counts_each_pair_once():
    # A path 0-1-2-3 written in both directions behaves exactly like the one-direction list, while a
    # doubled edge (0,1) pulls 0 and 1 together more strongly.
    path = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)]
    both = path + [(b, a, w) for a, b, w in path]
    assert list(tavrel.louvain(both, 4)) == list(tavrel.louvain(path, 4))


def _modularity(nx, graph, labels):
    groups = {}
    for node, label in enumerate(labels):
        groups.setdefault(int(label), set()).add(node)
    return nx.community.modularity(graph, groups.values())


def test_karate_club_modularity():
    nx = pytest.importorskip("networkx")
    graph = nx.karate_club_graph()
    labels = tavrel.louvain([(u, v, 1.0) for u, v in graph.edges()], graph.number_of_nodes())
    # Stopping after level 0 would leave about 0.36; a full run reaches the known 0.42 region.
    assert _modularity(nx, graph, labels) > 0.41


def test_planted_partition_against_networkx():
    nx = pytest.importorskip("networkx")
    graph = nx.planted_partition_graph(20, 30, 0.4, 0.01, seed=7)
    labels = tavrel.louvain([(u, v, 1.0) for u, v in graph.edges()], graph.number_of_nodes())
    ours = _modularity(nx, graph, labels)
    theirs = nx.community.modularity(graph, nx.community.louvain_communities(graph, seed=1))
    assert ours >= 0.98 * theirs
    # The planted groups are recovered: nodes of one group share a label.
    for group in range(20):
        assert len(set(labels[group * 30:(group + 1) * 30])) == 1


def test_resolution_changes_granularity():
    nx = pytest.importorskip("networkx")
    graph = nx.planted_partition_graph(8, 20, 0.5, 0.02, seed=3)
    edges = [(u, v, 1.0) for u, v in graph.edges()]
    coarse = len(set(tavrel.louvain(edges, 160, 0.05)))
    fine = len(set(tavrel.louvain(edges, 160, 5.0)))
    assert coarse < 8 < fine


def test_random_graphs_give_compact_labels_and_deterministic_results():
    rng = random.Random(11)
    for _ in range(30):
        n = rng.randint(1, 60)
        edges = [(rng.randrange(n), rng.randrange(n), 1.0) for _ in range(rng.randint(0, 3 * n))]
        labels = tavrel.louvain(edges, n)
        assert len(labels) == n
        assert sorted(set(labels)) == list(range(len(set(labels))))
        assert list(tavrel.louvain(edges, n)) == list(labels)
