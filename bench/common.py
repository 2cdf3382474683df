"""Helpers shared by the Python benchmarks: graph and merge generation, partition quality, timing.

One modularity, one NMI and one ARI for every library's result, so that their figures compare like
with like; a planted-partition generator with a fixed seed; random merge histories; a best-of timer.
"""
import time

import numpy as np


def planted_partition(n_edges, community_size=100, mean_degree=20, mixing=0.2, seed=20261215):
    """A simple undirected graph of exactly `n_edges` edges with planted communities.

    Nodes n_edges * 2 / mean_degree, in communities of `community_size` nodes; a fraction `mixing`
    of the edges join two communities, the rest lie inside one. Community ids are spread over the
    node ids by a random permutation, so that no detector profits from contiguous blocks.
    Returns (n_nodes, planted labels, sources, targets): the edges as int64 arrays with
    source < target, no duplicates and no self-loops.
    """
    rng = np.random.default_rng(seed)
    n = max(2 * community_size, int(round(2 * n_edges / mean_degree)))
    n_communities = max(2, n // community_size)
    planted = rng.permutation(np.arange(n) % n_communities)
    members = [np.flatnonzero(planted == c) for c in range(n_communities)]
    offsets = np.cumsum([0] + [len(m) for m in members])
    by_community = np.concatenate(members)
    sizes = np.diff(offsets)

    def sample_inside(count):
        # Communities weighted by their number of node pairs, then two distinct members of one.
        pairs = sizes * (sizes - 1) / 2
        c = rng.choice(n_communities, size=count, p=pairs / pairs.sum())
        i = rng.integers(0, sizes[c])
        j = (i + rng.integers(1, sizes[c])) % sizes[c]
        return by_community[offsets[c] + i], by_community[offsets[c] + j]

    def sample_between(count):
        u = rng.integers(0, n, size=count)
        v = rng.integers(0, n, size=count)
        keep = planted[u] != planted[v]
        return u[keep], v[keep]

    n_between = int(round(mixing * n_edges))
    keys = np.empty(0, dtype=np.int64)
    for sampler, wanted in ((sample_inside, n_edges - n_between), (sample_between, n_between)):
        got = np.empty(0, dtype=np.int64)
        while len(got) < wanted:
            u, v = sampler(int((wanted - len(got)) * 1.2) + 16)
            lo, hi = np.minimum(u, v), np.maximum(u, v)
            fresh = np.setdiff1d(lo * n + hi, np.concatenate([keys, got]))
            got = np.concatenate([got, rng.permutation(fresh)[: wanted - len(got)]])
        keys = np.concatenate([keys, got])
    keys = rng.permutation(keys)
    return n, planted, keys // n, keys % n


def modularity(sources, targets, labels, n_nodes, resolution=1.0, weights=None):
    """Newman modularity of a partition of a simple graph given by its edge arrays, each edge at
    weight one unless `weights` are given."""
    labels = np.asarray(labels, dtype=np.int64)
    if len(sources) == 0:
        return 0.0
    weights = np.ones(len(sources)) if weights is None else np.asarray(weights, dtype=np.float64)
    m = float(weights.sum())
    degree = np.bincount(sources, weights, minlength=n_nodes) + np.bincount(targets, weights, minlength=n_nodes)
    _, community = np.unique(labels, return_inverse=True)
    inside = float(weights[community[sources] == community[targets]].sum())
    degree_sum = np.bincount(community, weights=degree)
    return inside / m - resolution * float(np.sum((degree_sum / (2.0 * m)) ** 2))


def nmi(labels_a, labels_b):
    """Normalised mutual information with the arithmetic mean of the two entropies."""
    a = np.unique(np.asarray(labels_a), return_inverse=True)[1]
    b = np.unique(np.asarray(labels_b), return_inverse=True)[1]
    n = len(a)
    if n == 0:
        return 1.0
    joint = np.unique(a * (b.max() + 1) + b, return_counts=True)[1] / n
    pa = np.bincount(a) / n
    pb = np.bincount(b) / n

    def entropy(p):
        p = p[p > 0]
        return float(-np.sum(p * np.log(p)))

    h_a, h_b, h_ab = entropy(pa), entropy(pb), entropy(joint)
    if h_a == 0.0 and h_b == 0.0:
        return 1.0
    mutual = h_a + h_b - h_ab
    return max(0.0, mutual / ((h_a + h_b) / 2.0))


def ari(labels_a, labels_b):
    """Adjusted Rand index of two partitions, from their contingency table."""
    a = np.unique(np.asarray(labels_a), return_inverse=True)[1]
    b = np.unique(np.asarray(labels_b), return_inverse=True)[1]
    n = len(a)
    if n < 2:
        return 1.0

    def pairs(counts):
        counts = counts.astype(np.float64)
        return float(np.sum(counts * (counts - 1) / 2))

    joint = pairs(np.unique(a * (b.max() + 1) + b, return_counts=True)[1])
    rows, columns = pairs(np.bincount(a)), pairs(np.bincount(b))
    expected = rows * columns / (n * (n - 1) / 2)
    top = (rows + columns) / 2
    return 1.0 if top == expected else (joint - expected) / (top - expected)


def best_time(function, repeat):
    """Runs function() `repeat` times; returns (best seconds, last result). The previous result is
    freed before each run, so a large one is not built while the last still holds its memory."""
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def merge_list(z):
    """The (cluster_a, cluster_b, distance, size) tuples of a linkage matrix's rows, the input that
    tavrel's merge histories take; ids and sizes become Python ints."""
    a, b, size = (z[:, column].astype(np.int64).tolist() for column in (0, 1, 3))
    return list(zip(a, b, z[:, 2].tolist(), size))


def random_merges(rng, n):
    """Merges of random pairs until one cluster is left: a random binary tree over n leaves, as
    (cluster_a, cluster_b, distance, size) tuples."""
    clusters, merges = list(range(n)), []
    while len(clusters) > 1:
        a, b = sorted(rng.choice(len(clusters), 2, replace=False))
        merges.append((clusters[a], clusters[b], float(len(merges)), 2))
        clusters = clusters[:a] + clusters[a + 1:b] + clusters[b + 1:] + [n + len(merges) - 1]
    return merges
