"""tavrel's seven partition scores over many label pairs, compared value for value with another
build's and with scikit-learn's.

The label pairs are drawn afresh from --seed: sizes from 1 to 10^6 items (log-uniform), 1 to 10^4
clusters on each side, uniform, skewed and sorted labels, predictions that are independent, noisy,
equal, renamed or merged copies of the reference, labels shifted or spread within their type, every
integer dtype from int8 to uint64, and arrays contiguous, every second element, reversed, or Python
lists. Half the seeds draw grids of n / 4 to 2n cells instead, the sizes where the contingency table
is counted in a grid in meeting order.

With --baseline PYTHON, that interpreter (one with another tavrel build installed, say the previous
main) scores the same pairs, and every value is compared with == (bit for bit). scikit-learn is the
independent oracle for pairs of at most 200,000 items (purity through its contingency matrix); the
largest difference per score is printed.

    python3 bench/metrics_identity.py [--quick] [--seed S] [--pairs N] [--baseline PYTHON]
"""
import argparse
import math
import pickle
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

import numpy as np

SCORES = ("ari", "nmi", "v_measure", "homogeneity", "completeness", "fowlkes_mallows", "purity")
DTYPES = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")
ORACLE_MAX_ITEMS = 200_000


def draw(rng, n, k, kind):
    if kind == "skewed":
        return np.minimum(rng.zipf(1.5, n) - 1, k - 1)
    if kind == "sorted":
        return np.sort(rng.integers(0, k, n))
    return rng.integers(0, k, n)


def predicted(rng, a, k_pred):
    relation = rng.choice(["independent", "noisy", "same", "renamed", "merged"])
    if relation == "independent":
        return draw(rng, len(a), k_pred, rng.choice(["uniform", "skewed"]))
    if relation == "noisy":
        b = a.copy()
        flip = rng.random(len(a)) < rng.uniform(0, 0.5)
        b[flip] = rng.integers(0, k_pred, int(flip.sum()))
        return b
    if relation == "same":
        return a.copy()
    if relation == "renamed":
        return rng.permutation(int(a.max(initial=0)) + 6)[a]
    return a // int(rng.integers(1, 5))


def within_type(rng, labels, dtype):
    """Labels shifted or spread within the dtype where it has room."""
    top, room = int(labels.max(initial=0)), int(np.iinfo(dtype).max) - int(labels.max(initial=0))
    shape = rng.choice(["plain", "shift", "spread"])
    if shape == "shift" and room > 0:
        return labels + int(rng.integers(0, min(room, 2**62)))
    if shape == "spread" and 0 < top < int(np.iinfo(dtype).max) // 2:
        return labels * int(rng.integers(1, min(int(np.iinfo(dtype).max) // top, 2**20) + 1))
    return labels


def label_pairs(seed, count, largest):
    rng = np.random.default_rng(seed)
    pairs = []
    for _ in range(count):
        n = int(round(10 ** rng.uniform(0, math.log10(largest))))
        k_true = max(1, int(round(10 ** rng.uniform(0, 4))))
        k_pred = max(1, int(round(10 ** rng.uniform(0, 4)))) if rng.random() < 0.7 else k_true
        if seed % 2 == 0:
            cells = max(1.0, n * rng.uniform(0.25, 2.0))
            k_true = max(1, int(round(cells ** rng.uniform(0.2, 0.8))))
            k_pred = max(1, int(cells / k_true))
        a = draw(rng, n, k_true, rng.choice(["uniform", "skewed", "sorted"]))
        b = predicted(rng, a, k_pred)
        dtype = str(rng.choice(DTYPES))
        a, b = within_type(rng, a, dtype), within_type(rng, b, dtype)
        if max(int(a.max(initial=0)), int(b.max(initial=0))) > np.iinfo(dtype).max:
            dtype = "int64"
        layouts = ["contiguous", "strided", "reversed"] + (["list"] if n <= 20_000 else [])
        pairs.append({"a": a.astype(dtype), "b": b.astype(dtype), "layout": str(rng.choice(layouts))})
    return pairs


def arranged(labels, layout):
    if layout == "strided":
        wide = np.empty(2 * len(labels), dtype=labels.dtype)
        wide[::2] = labels
        return wide[::2]
    if layout == "reversed":
        return np.ascontiguousarray(labels[::-1])[::-1]
    if layout == "list":
        return [int(v) for v in labels]
    return np.ascontiguousarray(labels)


def tavrel_values(pairs):
    import tavrel

    values = []
    for pair in pairs:
        a, b = arranged(pair["a"], pair["layout"]), arranged(pair["b"], pair["layout"])
        values.append({score: getattr(tavrel, score)(a, b) for score in SCORES})
    return values


def sklearn_values(a, b):
    from sklearn import metrics
    from sklearn.metrics.cluster import contingency_matrix

    table = contingency_matrix(a, b, sparse=True)
    return {"ari": metrics.adjusted_rand_score(a, b), "nmi": metrics.normalized_mutual_info_score(a, b),
            "v_measure": metrics.v_measure_score(a, b), "homogeneity": metrics.homogeneity_score(a, b),
            "completeness": metrics.completeness_score(a, b),
            "fowlkes_mallows": metrics.fowlkes_mallows_score(a, b),
            "purity": float(table.max(axis=1).toarray().sum()) / len(a)}


def same(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="40 pairs of at most 10^4 items")
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--pairs", type=int, default=400)
    parser.add_argument("--baseline", help="an interpreter with the build to compare with installed")
    parser.add_argument("--values-of", nargs=2, metavar=("PAIRS", "VALUES"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.values_of:  # the baseline's side: score the pairs in the file, write the values
        with open(options.values_of[0], "rb") as file:
            values = tavrel_values(pickle.load(file))
        with open(options.values_of[1], "wb") as file:
            pickle.dump(values, file)
        return
    count, largest = (40, 10**4) if options.quick else (options.pairs, 10**6)
    pairs = label_pairs(options.seed, count, largest)
    ours = tavrel_values(pairs)
    items = sum(len(pair["a"]) for pair in pairs)
    print(f"tavrel: {len(pairs)} label pairs (seed {options.seed}), {items:,} items, {len(pairs) * len(SCORES)} values")
    print(f"  layouts {dict(Counter(p['layout'] for p in pairs))}")
    print(f"  dtypes {dict(Counter(str(p['a'].dtype) for p in pairs))}")
    if options.baseline:
        with tempfile.TemporaryDirectory() as folder:
            pairs_file, values_file = Path(folder) / "pairs.pkl", Path(folder) / "values.pkl"
            with open(pairs_file, "wb") as file:
                pickle.dump(pairs, file)
            subprocess.run([options.baseline, __file__, "--values-of", str(pairs_file), str(values_file)],
                           check=True)
            with open(values_file, "rb") as file:
                theirs = pickle.load(file)
        differ = [(i, score) for i, (a, b) in enumerate(zip(ours, theirs)) for score in SCORES
                  if not same(a[score], b[score])]
        print(f"against {options.baseline}: {len(differ)} of {len(pairs) * len(SCORES)} values differ")
        for i, score in differ[:20]:
            print(f"  pair {i} ({len(pairs[i]['a'])} items) {score}: {ours[i][score]!r} against {theirs[i][score]!r}")
    try:
        import sklearn  # noqa: F401
    except ImportError:
        print("scikit-learn is not installed: no comparison with it")
        return
    largest_difference = dict.fromkeys(SCORES, 0.0)
    for pair, values in zip(pairs, ours):
        if not 0 < len(pair["a"]) <= ORACLE_MAX_ITEMS:
            continue
        for score, value in sklearn_values(pair["a"], pair["b"]).items():
            largest_difference[score] = max(largest_difference[score], abs(value - values[score]))
    print(f"largest |tavrel - scikit-learn| over pairs of at most {ORACLE_MAX_ITEMS:,} items: "
          + ", ".join(f"{score} {difference:.1e}" for score, difference in largest_difference.items()))


if __name__ == "__main__":
    main()
