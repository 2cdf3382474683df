"""Summing-matrix speed: tavrel against NumPy building the same matrix, single-threaded, in one run.

  - summing_matrix_from_tree on a random binary tree (random pairs merged until one cluster is left)
    against NumPy: zeros, the identity for the leaves, then each merge's row as the sum of its two
    children's rows;
  - simple_star_matrix against NumPy: zeros, a row of ones, then the identity below it.
Printed: best-of times, tavrel / NumPy (goal: at most 1.0) and whether the matrices are equal.

    PYTHONPATH=build/<name>/tavrel python3 bench/summing.py [--tree-leaves N] [--star-leaves N] [--repeat R]
"""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[variable] = "1"

import argparse  # noqa: E402

import numpy as np  # noqa: E402

import tavrel  # noqa: E402
from common import best_time, random_merges  # noqa: E402


def numpy_tree(merges, n):
    s = np.zeros((n + len(merges), n))
    s[:n].flat[:: n + 1] = 1.0
    for t, (a, b, _, _) in enumerate(merges):
        np.add(s[a], s[b], out=s[n + t])
    return s


def numpy_star(n):
    s = np.zeros((n + 1, n))
    s[0] = 1.0
    s[1:].flat[:: n + 1] = 1.0
    return s

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree-leaves", type=int, default=4000)
    parser.add_argument("--star-leaves", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=7)
    arguments = parser.parse_args()
    merges = random_merges(np.random.default_rng(2024), arguments.tree_leaves)
    cases = [
        (f"tree, {arguments.tree_leaves} leaves",
         lambda: tavrel.summing_matrix_from_tree(merges, arguments.tree_leaves),
         lambda: numpy_tree(merges, arguments.tree_leaves)),
        (f"star, {arguments.star_leaves} leaves",
         lambda: tavrel.simple_star_matrix(arguments.star_leaves),
         lambda: numpy_star(arguments.star_leaves)),
    ]
    print(f"{'matrix':<22} {'shape':>13} {'tavrel s':>9} {'numpy s':>9} {'tv/np':>6}  equal  verdict")
    for name, ours, theirs in cases:
        # Alternate the two so that neither always runs on a freshly freed heap.
        t_ours, t_theirs = float("inf"), float("inf")
        for _ in range(2):
            t, mine = best_time(ours, arguments.repeat)
            t_ours = min(t_ours, t)
            mine = None
            t, reference = best_time(theirs, arguments.repeat)
            t_theirs = min(t_theirs, t)
            reference = None
        mine, reference = ours(), theirs()
        equal = mine.shape == reference.shape and np.array_equal(mine, reference)
        ratio = t_ours / t_theirs
        verdict = "ok" if ratio <= 1.0 and equal else "MISSED"
        shape = f"{mine.shape[0]}x{mine.shape[1]}"
        print(f"{name:<22} {shape:>13} {t_ours:>9.4f} {t_theirs:>9.4f} {ratio:>6.2f}  {str(equal):<5}  {verdict}")


if __name__ == "__main__":
    main()
