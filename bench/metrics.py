"""Partition scores against scikit-learn on random labellings, in the same run.

Prints, per size and cluster count, each score's time for tavrel and for scikit-learn, their ratio
(scikit-learn time / tavrel time) and the difference of the two values. The default grid stops at
10^6 items; --full adds 10^7 items.

    PYTHONPATH=build/<name>/tavrel python3 bench/metrics.py [--full]
"""
import argparse
import time

import numpy as np
from sklearn import metrics as skm
from sklearn.metrics.cluster import contingency_matrix

import tavrel


def sklearn_purity(labels_true, labels_pred):
    # Items grouped by the reference class, as tavrel.purity does.
    table = contingency_matrix(labels_true, labels_pred, sparse=True)
    return float(table.max(axis=1).toarray().sum()) / len(labels_true)


PAIRS = [
    ("ari", tavrel.ari, skm.adjusted_rand_score),
    ("nmi", tavrel.nmi, lambda a, b: skm.normalized_mutual_info_score(a, b, average_method="arithmetic")),
    ("v_measure", tavrel.v_measure, lambda a, b: skm.v_measure_score(a, b, beta=1.0)),
    ("homogeneity", tavrel.homogeneity, skm.homogeneity_score),
    ("completeness", tavrel.completeness, skm.completeness_score),
    ("fowlkes_mallows", tavrel.fowlkes_mallows, skm.fowlkes_mallows_score),
    ("purity", tavrel.purity, sklearn_purity),
]


def best_time(function, a, b, repeats):
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = function(a, b)
        best = min(best, time.perf_counter() - start)
    return best, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="add 10^7 items to the grid")
    options = parser.parse_args()

    sizes = [10**5, 10**6] + ([10**7] if options.full else [])
    cluster_counts = [10, 1000, 100000]
    rng = np.random.default_rng(2024)
    print(f"{'n':>9} {'k':>7} {'score':<16} {'tavrel ms':>10} {'sklearn ms':>11} {'ratio':>8} {'|diff|':>9}")
    worst_ratio, worst_diff = {}, 0.0
    for n in sizes:
        for k in cluster_counts:
            a = rng.integers(0, k, n)
            b = rng.integers(0, k, n)
            for name, ours, theirs in PAIRS:
                our_time, our_value = best_time(ours, a, b, 5)
                their_time, their_value = best_time(theirs, a, b, 1 if n >= 10**6 else 3)
                ratio = their_time / our_time
                diff = abs(our_value - their_value)
                worst_diff = max(worst_diff, diff)
                worst_ratio[n] = min(worst_ratio.get(n, ratio), ratio)
                print(f"{n:>9} {k:>7} {name:<16} {our_time * 1e3:>10.2f} {their_time * 1e3:>11.1f} "
                      f"{ratio:>7.1f}x {diff:>9.1e}", flush=True)
    for n, ratio in worst_ratio.items():
        print(f"smallest ratio at n={n}: {ratio:.1f}x")
    print(f"largest |difference| of values: {worst_diff:.1e}")


if __name__ == "__main__":
    main()
