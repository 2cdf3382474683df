"""Summing-matrix speed: tavrel against NumPy building the same matrix, single-threaded.

  - summing_matrix_from_tree on a random binary tree (random pairs merged until one cluster is left)
    against NumPy: zeros, the identity for the leaves, then each merge's row as the sum of its two
    children's rows;
  - simple_star_matrix against NumPy: zeros, a row of ones, then the identity below it.
Both start from the same NumPy input, the merge history as an (n - 1) x 4 array of (a, b, distance,
size) rows for the tree and the leaf count for the star, and each runs in its own interpreter with
one BLAS thread. Two times per library: the whole job, which for the tree includes turning the array
into the library's own input (tavrel's list of (a, b, distance, size) tuples, NumPy's list of child
pairs), and the algorithm alone (the library's own call; for the star both are that call). These
jobs take milliseconds, so each time is the best of --repeat runs in each of two rounds, the
libraries taking turns (one round with --quick). Printed as tavrel's time over
NumPy's (below 1 means tavrel is faster), beside the peak memory, the minor page faults of one call
(the median over the runs: the fresh 4 KiB pages, or 2 MiB huge pages, that the call touched) and
whether the matrix equals NumPy's exactly. The trees have 4,000 and 10,000 leaves (a 256 MB and a
1.6 GB matrix, mostly zeros), so that their cost is that of their pages; the machine's transparent
huge page setting is printed first.
Goals: for the trees, tavrel's whole job at most half of NumPy's (ratio at most 0.5); for the star, at
most NumPy's (1.0); the matrices equal.

    PYTHONPATH=build/<name>/tavrel python3 bench/summing.py [--quick] [--tree-leaves N ...]
                                                           [--star-leaves N] [--repeat R]
"""
from pathlib import Path

import hashlib

import numpy as np

import harness
from common import merge_list, random_merges

TREE_LEAVES, STAR_LEAVES, REPEATS, ROUNDS = (4000, 10000), 5000, 7, 2
QUICK_TREE_LEAVES, QUICK_STAR_LEAVES, QUICK_REPEATS, QUICK_ROUNDS = (500,), 500, 10, 1
GOALS = {"tree": 0.5, "star": 1.0}
HUGE_PAGES = Path("/sys/kernel/mm/transparent_hugepage/enabled")


# Builders: build(inputs) -> the library's own input.

def tavrel_merges(inputs, **_):
    return merge_list(inputs["merges"]), inputs["n_leaves"]


def numpy_pairs(inputs, **_):
    return inputs["merges"][:, :2].astype(np.int64).tolist(), inputs["n_leaves"]


def leaf_count(inputs, **_):
    return inputs["n_leaves"]


# Runs: the library's own call.

def tavrel_tree(built, **_):
    import tavrel

    merges, n = built
    return tavrel.summing_matrix_from_tree(merges, n)


def numpy_tree(built, **_):
    pairs, n = built
    s = np.zeros((n + len(pairs), n))
    s[:n].flat[:: n + 1] = 1.0
    for t, (a, b) in enumerate(pairs):
        np.add(s[a], s[b], out=s[n + t])
    return s


def tavrel_star(n, **_):
    import tavrel

    return tavrel.simple_star_matrix(n)


def numpy_star(n, **_):
    s = np.zeros((n + 1, n))
    s[0] = 1.0
    s[1:].flat[:: n + 1] = 1.0
    return s


def matrix_digest(result, **_):
    """The untimed output: shape, dtype and a SHA-256 of the values, so that the parent can tell
    exact equality without the matrices (hundreds of MB per repeat) crossing over. Adding 0.0 turns
    a -0.0 into 0.0, so equal bytes mean equal values."""
    matrix = np.ascontiguousarray(result)
    values = matrix + 0.0 if matrix.dtype.kind == "f" else matrix
    return {"shape": np.array(matrix.shape), "dtype": np.array(matrix.dtype.str),
            "sha256": np.frombuffer(hashlib.sha256(values).digest(), dtype=np.uint8)}


CASES = {
    "tree": [harness.Job("tavrel", "tavrel", "tavrel_merges", "tavrel_tree", "matrix_digest", statistic="min"),
             harness.Job("numpy", "numpy", "numpy_pairs", "numpy_tree", "matrix_digest", statistic="min")],
    "star": [harness.Job("tavrel", "tavrel", "leaf_count", "tavrel_star", "matrix_digest", statistic="min"),
             harness.Job("numpy", "numpy", "leaf_count", "numpy_star", "matrix_digest", statistic="min")],
}


def same_matrix(a, b):
    return all(np.array_equal(a[key], b[key]) for key in ("shape", "dtype", "sha256"))


def check(rows):
    """Adds each row's shape and whether every repeat's matrix equals NumPy's first; returns that
    for tavrel (False when either did not run)."""
    reference = rows.get("numpy", {}).get("results", [None])[0]
    for row in rows.values():
        if "results" not in row:
            continue
        row["shape"] = "x".join(str(extent) for extent in row["results"][0]["shape"])
        row["equal"] = reference is not None and all(same_matrix(result, reference) for result in row["results"])
    return rows.get("tavrel", {}).get("equal", False)


def huge_page_setting():
    """The machine's transparent huge page setting, the chosen one of always / madvise / never."""
    try:
        words = HUGE_PAGES.read_text().split()
    except OSError:
        return "unknown"
    return next((word.strip("[]") for word in words if word.startswith("[")), "unknown")


def main():
    arguments = harness.parser(__doc__, f"trees of {' and '.join(map(str, TREE_LEAVES))} leaves, a star of "
                               f"{STAR_LEAVES}, {ROUNDS} rounds of {REPEATS} repeats",
                               f"one round of {QUICK_REPEATS} repeats", always=False)
    arguments.add_argument("--tree-leaves", type=int, nargs="+",
                           help=f"leaves of the trees (default {' '.join(map(str, TREE_LEAVES))})")
    arguments.add_argument("--star-leaves", type=int, help=f"leaves of the star (default {STAR_LEAVES})")
    arguments.add_argument("--repeat", type=int,
                           help=f"runs per library and round, the best is kept (default {REPEATS})")
    options = arguments.parse_args()
    quick = options.quick
    tree_leaves = options.tree_leaves or (QUICK_TREE_LEAVES if quick else TREE_LEAVES)
    star_leaves = options.star_leaves or (QUICK_STAR_LEAVES if quick else STAR_LEAVES)
    repeats = options.repeat or (QUICK_REPEATS if quick else REPEATS)
    rounds = QUICK_ROUNDS if quick else ROUNDS

    print(f"transparent huge pages: {huge_page_setting()}")
    cases = [("tree", n, {"merges": np.array(random_merges(np.random.default_rng(2024), n), dtype=np.float64),
                          "n_leaves": n}) for n in tree_leaves]
    cases.append(("star", star_leaves, {"n_leaves": star_leaves}))
    runner = harness.Runner(__file__)
    verdicts = []
    for case, n, inputs in cases:
        rows = runner.measure(CASES[case], inputs, repeats, n, rounds)
        equal = check(rows)
        harness.print_rows(f"{case}, {n} leaves: best of {rounds} x {repeats} runs, one BLAS thread", rows,
                           reference="tavrel", columns=("faults", "shape", "equal"), unit="ms")
        verdicts.append((case, n, harness.ratio(rows, "numpy"), harness.ratio(rows, "numpy", "alone s"), equal,
                         rows.get("tavrel", {}).get("faults"), rows.get("numpy", {}).get("faults")))
    print()
    for case, n, whole, alone, equal, ours, theirs in verdicts:
        if whole is None:
            print(f"goal, {case} of {n} leaves: not judged, tavrel or NumPy did not run")
            continue
        goal = GOALS[case]
        met = whole <= goal and equal
        print(f"goal, {case} of {n} leaves: tavrel/NumPy whole job = {whole:.3f} (algorithm alone {alone:.3f}), "
              f"faults per call {ours:.0f} against {theirs:.0f}, matrices equal: {equal}; "
              f"{'met' if met else 'NOT met'} (whole at most {goal}, equal)")


if __name__ == "__main__":
    main()
