"""tavrel.Dendrogram cuts against SciPy's fcluster on the same linkage matrices.

Histories: SciPy's own linkage (Ward) on random points at 10^4 items; at 10^5 and 10^6 items, where a
full linkage would need the whole distance matrix, valid random histories built directly (random
pairs of live clusters joined at strictly rising heights); and a chain (one leaf joined at a time),
the deepest tree a history can make, at 10^4, 10^5 and 10^6 items. Each history is cut at a
distance (the height of the merge nine tenths of the way up) and to k clusters (a tenth of the
items), and every cut is checked to give the same partition as fcluster.

Both libraries start from the same linkage matrix Z (a NumPy array) and cut parameter, and each runs
in its own interpreter. Two times per library: the whole job and the algorithm alone. tavrel's
whole job builds its merge list from Z (with tolist() and zip over the columns), then its
Dendrogram, then cuts; its algorithm alone is the cut on the built Dendrogram. A second tavrel row
builds the merge list row by row instead ((int(a), int(b), float(distance), int(size)) for each row
of Z), the conversion that reads most plainly and costs most. fcluster takes Z itself, so its build is nothing and its two times
agree. Both are printed as tavrel's time over fcluster's (below 1 means tavrel is faster), beside
each library's peak memory above what its interpreter held before.
Goal: at 10^6 random items, tavrel's cut alone / fcluster at most 1/3 for both cuts (the whole job's
figure is printed beside it); and the chain's cut time per merge flat as the chain grows a hundredfold.

    PYTHONPATH=build/<dir>/tavrel python3 bench/dendrogram.py [--quick]
"""
import sys

import numpy as np

import harness
from common import merge_list

# (history, item counts, repeats); --quick keeps the shapes at sizes done in seconds.
GRID = (("ward linkage", (10**4,), 7), ("random history", (10**5, 10**6), 5),
        ("chain", (10**4, 10**5, 10**6), 3))
QUICK_GRID = (("ward linkage", (10**3,), 1), ("random history", (10**4,), 1), ("chain", (10**3, 10**4), 1))
GOAL_RATIO = 1.0 / 3.0


# Histories: linkage matrices in SciPy's layout, (a, b, height, size) per merge.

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


def chain_history(n, rng=None):
    """Leaf t + 1 joins the cluster of the leaves before it, at height t + 1."""
    z = np.empty((n - 1, 4))
    z[:, 0] = np.concatenate(([0], n + np.arange(n - 2)))
    z[:, 1] = np.arange(1, n)
    z[:, 2] = np.arange(1, n)
    z[:, 3] = np.arange(2, n + 1)
    return z


def ward_history(n, rng):
    from scipy.cluster import hierarchy

    return hierarchy.linkage(rng.normal(size=(n, 8)), method="ward")


HISTORIES = {"ward linkage": ward_history, "random history": random_history, "chain": chain_history}


# Jobs: build(inputs) -> (the library's own input, the cut parameter); run cuts.

def tavrel_dendrogram(inputs, **_):
    import tavrel

    z = inputs["z"]
    return tavrel.Dendrogram(merge_list(z), len(z) + 1), inputs["parameter"]


def tavrel_dendrogram_row_by_row(inputs, **_):
    import tavrel

    z = inputs["z"]
    merges = [(int(a), int(b), float(distance), int(size)) for a, b, distance, size in z]
    return tavrel.Dendrogram(merges, len(z) + 1), inputs["parameter"]


def linkage_matrix(inputs, **_):
    return inputs["z"], inputs["parameter"]


def tavrel_cut(built, criterion, **_):
    dendrogram, parameter = built
    if criterion == "distance":
        return dendrogram.cut_at_distance(float(parameter))
    return dendrogram.cut_to_k(int(parameter))


def fcluster_cut(built, criterion, **_):
    from scipy.cluster import hierarchy

    z, parameter = built
    return hierarchy.fcluster(z, parameter, criterion=criterion)


def labels(result, **_):
    return {"labels": np.asarray(result, dtype=np.int64)}


ROW_BY_ROW = "tavrel, merge list row by row"

# fcluster's criterion for each tavrel cut.
CUTS = {"cut_at_distance": "distance", "cut_to_k": "maxclust"}


def jobs(criterion):
    return [harness.Job("tavrel", "tavrel", "tavrel_dendrogram", "tavrel_cut", "labels", {"criterion": criterion}),
            harness.Job(ROW_BY_ROW, "tavrel", "tavrel_dendrogram_row_by_row", "tavrel_cut", "labels",
                        {"criterion": criterion}),
            harness.Job("scipy fcluster", "scipy.cluster.hierarchy", "linkage_matrix", "fcluster_cut", "labels",
                        {"criterion": criterion})]


def same_partition(a, b):
    """True when two label vectors group the items alike, whatever their numbering."""
    pairs = np.unique(np.stack([a, b]), axis=1)
    return pairs.shape[1] == len(np.unique(a)) == len(np.unique(b))


def check(rows):
    """Marks whether every tavrel repeat's partition is fcluster's; False when one differs."""
    if "results" not in rows.get("tavrel", {}) or "results" not in rows.get("scipy fcluster", {}):
        for row in rows.values():
            if "whole s" in row:
                row["same partition"] = "not checked"
        return True
    expected = rows["scipy fcluster"]["results"][0]["labels"]
    same = True
    for label in ("tavrel", ROW_BY_ROW):
        if "results" in rows.get(label, {}):
            agrees = all(same_partition(result["labels"], expected) for result in rows[label]["results"])
            rows[label]["same partition"] = "yes" if agrees else "NO"
            same = same and agrees
    return same


def history(name, n, rng):
    """The named history over n items, or None when it needs SciPy and SciPy is missing."""
    try:
        return HISTORIES[name](n, rng)
    except ImportError as error:
        print(f"\n{name}, {n:,} items: skipped, {error.name} is not installed (pip install '.[bench]' installs it)")
        return None


def cut_parameter(z, method):
    n = len(z) + 1
    if method == "cut_at_distance":
        return z[int(0.9 * (n - 1)), 2]
    return max(2, n // 10)


def main():
    options = harness.parser(__doc__, "10^4 to 10^6 items", always=False).parse_args()
    runner = harness.Runner(__file__)
    rng = np.random.default_rng(2026)
    measured = {}  # (history, n, method) -> rows
    for name, sizes, repeats in QUICK_GRID if options.quick else GRID:
        for n in sizes:
            z = history(name, n, rng)
            if z is None:
                continue
            for method, criterion in CUTS.items():
                parameter = cut_parameter(z, method)
                rows = runner.measure(jobs(criterion), {"z": z, "parameter": parameter}, repeats, n)
                same = check(rows)
                shown = f"{parameter:.6g}" if method == "cut_at_distance" else f"{parameter:,}"
                runs = f"median of {repeats} runs" if repeats > 1 else "1 run"
                harness.print_rows(f"{name}, {n:,} items: {method}({shown}), {runs}", rows,
                                   columns=("same partition",), unit="ms")
                if not same:
                    sys.exit(f"{name} {n} {method}: partitions differ from fcluster")
                measured[name, n, method] = rows
    summarise(measured, options.quick)


def summarise(measured, quick):
    """The chain's growth line and the goal line; at --quick sizes with one repeat a call's fixed cost
    dominates, so the figures are printed but not judged."""
    print()
    chain_sizes = sorted(n for name, n, method in measured if name == "chain" and method == "cut_at_distance")
    if len(chain_sizes) >= 2:
        small, large = chain_sizes[0], chain_sizes[-1]
        per_merge = {n: measured["chain", n, "cut_at_distance"]["tavrel"].get("alone s", float("nan")) / (n - 1)
                     for n in (small, large)}
        print(f"chain cut_at_distance time per merge (tavrel alone), {large:,} vs {small:,} items: "
              f"{per_merge[large] / per_merge[small]:.2f}x (flat is 1)")
    randoms = sorted(n for name, n, _ in measured if name == "random history")
    if not randoms:
        print("goal: not judged, no random history was cut")
        return
    n = randoms[-1]
    worst = {}
    for key in ("alone s", "whole s"):
        ratios = [harness.ratio(measured["random history", n, method], "scipy fcluster", key) for method in CUTS]
        worst[key] = None if None in ratios else max(ratios)
    if worst["alone s"] is None:
        print("goal: not judged, tavrel or fcluster did not run")
        return
    verdict = "not judged at --quick sizes" if quick else "met" if worst["alone s"] <= GOAL_RATIO else "NOT met"
    print(f"goal at {n:,} random items: slowest tavrel/fcluster, cut alone = {worst['alone s']:.3f} "
          f"({verdict}: at most 1/3); whole job (merge list and Dendrogram built from Z) = {worst['whole s']:.3f}")
    for method in CUTS:
        whole = {label: harness.ratio(measured["random history", n, method], "scipy fcluster", reference=label)
                 for label in ("tavrel", ROW_BY_ROW)}
        if None not in whole.values():
            print(f"whole job / fcluster at {n:,} random items, {method}: merge list by columns "
                  f"{whole['tavrel']:.2f}, row by row {whole[ROW_BY_ROW]:.2f}")


if __name__ == "__main__":
    main()
