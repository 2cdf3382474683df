"""Dendrogram cuts against SciPy's fcluster on the same linkage matrices.

Histories: SciPy's own linkage (Ward) on random points at 10^4 items; at 10^5 and 10^6 items, where a
full linkage would need the whole distance matrix, valid random histories built directly (random
pairs of live clusters joined at strictly rising heights); and a chain (one leaf joined at a time),
the deepest tree a history can make. Every cut is checked to give the same partition as fcluster.
Prints the best-of-N times and the ratio fcluster / tavrel (above 1 means tavrel is faster).

    PYTHONPATH=build/<dir>/tavrel python3 bench/dendrogram.py
"""
import sys
import time

import numpy as np
from scipy.cluster import hierarchy

import tavrel


def random_history(n, rng):
    """A valid linkage matrix: random pairs of live clusters, heights strictly ascending."""
    live = np.arange(n, dtype=np.int64)
    sizes = np.ones(2 * n - 1, dtype=np.int64)
    z = np.empty((n - 1, 4))
    heights = np.cumsum(rng.uniform(0.5, 1.5, size=n - 1))
    count = n
    picks = rng.random(size=(n - 1, 2))
    for t in range(n - 1):
        i = int(picks[t, 0] * count)
        a = live[i]
        count -= 1
        live[i] = live[count]
        j = int(picks[t, 1] * count)
        b = live[j]
        live[j] = n + t
        sizes[n + t] = sizes[a] + sizes[b]
        z[t] = (a, b, heights[t], sizes[n + t])
    return z


def chain_history(n):
    """Leaf t + 1 joins the cluster of the leaves before it, at height t + 1."""
    z = np.empty((n - 1, 4))
    z[:, 0] = np.concatenate(([0], n + np.arange(n - 2)))
    z[:, 1] = np.arange(1, n)
    z[:, 2] = np.arange(1, n)
    z[:, 3] = np.arange(2, n + 1)
    return z


def ward_history(n, rng):
    return hierarchy.linkage(rng.normal(size=(n, 8)), method="ward")


def best_time(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def same_partition(a, b):
    """True when two label vectors group the items alike, whatever their numbering."""
    a = np.asarray(a, dtype=np.int64)
    b = np.asarray(b, dtype=np.int64)
    pairs = np.unique(np.stack([a, b]), axis=1)
    return pairs.shape[1] == len(np.unique(a)) == len(np.unique(b))


def bench(name, z, repeats):
    n = z.shape[0] + 1
    merges = [(int(a), int(b), float(h), int(s)) for a, b, h, s in z]
    d = tavrel.Dendrogram(merges, n)
    heights = z[:, 2]
    cases = [
        ("cut_at_distance", "distance", heights[int(0.9 * (n - 1))],
         lambda t: d.cut_at_distance(t)),
        ("cut_to_k", "maxclust", max(2, n // 10), lambda k: d.cut_to_k(k)),
    ]
    rows = []
    for method, criterion, parameter, ours in cases:
        t_ours, labels = best_time(lambda: ours(parameter), repeats)
        t_scipy, expected = best_time(lambda: hierarchy.fcluster(z, parameter, criterion=criterion), repeats)
        if not same_partition(labels, expected):
            sys.exit(f"{name} {method}: partitions differ from fcluster")
        rows.append((method, t_ours, t_scipy))
        print(f"{name:>16} n={n:>8}  {method:<16} tavrel {t_ours * 1e3:9.3f} ms   "
              f"fcluster {t_scipy * 1e3:9.3f} ms   ratio {t_scipy / t_ours:6.2f}x", flush=True)
    return rows


def main():
    rng = np.random.default_rng(2026)
    bench("ward linkage", ward_history(10_000, rng), 7)
    bench("random history", random_history(100_000, rng), 5)
    million = bench("random history", random_history(1_000_000, rng), 5)
    chains = {n: bench("chain", chain_history(n), 3) for n in (10_000, 100_000, 1_000_000)}

    # Linear growth: the time per merge should stay flat as the chain grows a hundredfold.
    per_merge = {n: rows[0][1] / (n - 1) for n, rows in chains.items()}
    print(f"chain cut_at_distance time per merge, 10^6 vs 10^4: "
          f"{per_merge[1_000_000] / per_merge[10_000]:.2f}x")
    worst = min(t_scipy / t_ours for _, t_ours, t_scipy in million)
    print(f"slowest ratio at 10^6 random items: {worst:.2f}x (goal: at least 3x)")


if __name__ == "__main__":
    main()
