"""tavrel's seven partition scores against scikit-learn's on random labellings.

Grid: 10^5 and 10^6 items (--full adds 10^7), each with 10, 1000 and 100000 clusters; both label
arrays drawn uniformly (fixed seed). For each score, tavrel's call and scikit-learn's start from the
same two NumPy label arrays, each in its own interpreter, and every score gets interpreters of its
own. Both take the arrays directly, so there is nothing to build: the whole job and the algorithm
alone are the same call, and their times differ only by noise. scikit-learn has no purity; its
stand-in groups the items by reference class in scikit-learn's sparse contingency matrix, as
tavrel.purity does. NMI and the V-measure are compared with the arithmetic mean and beta 1.

Per grid point and score: both times (medians), the ratios of tavrel's time over scikit-learn's
(below 1 means tavrel is faster), each side's peak memory above what its interpreter held before,
and the difference of the two values; at the end, the slowest ratio per size and the largest
difference.

Then, against the floor of the job: each score against one `np.bincount(labels_true * k +
labels_pred)` pass over the same two int64 arrays (k clusters on both sides, so k * k bins), at 10^4,
10^5, 10^6 and 10^7 items with 10, 100 and 1000 clusters, both run in this one process and called
over and over, as a user scoring many partitions would. The two take turns call by call; printed are
the medians of both times, the median of the per-turn ratios (tavrel over bincount) and the minor page
faults per call of each (ru_minflt of getrusage, the median over the calls), which count the fresh
memory a call touches. Goal: every score within 2x of the bincount pass.

    PYTHONPATH=build/<dir>/tavrel python3 bench/metrics.py [--quick] [--full] [--floor-only]
"""
import resource
import statistics
import time

import numpy as np

import harness

SIZES = (10**5, 10**6)
FULL_SIZES = SIZES + (10**7,)
CLUSTER_COUNTS = (10, 1000, 100000)
QUICK_SIZES = (10**4,)
QUICK_CLUSTER_COUNTS = (100,)
SCORES = ("ari", "nmi", "v_measure", "homogeneity", "completeness", "fowlkes_mallows", "purity")
PEER = "scikit-learn"


def label_arrays(inputs, **_):
    return inputs["labels_true"], inputs["labels_pred"]


def tavrel_score(built, score, **_):
    import tavrel

    return getattr(tavrel, score)(*built)


def sklearn_purity(labels_true, labels_pred):
    from sklearn.metrics.cluster import contingency_matrix

    table = contingency_matrix(labels_true, labels_pred, sparse=True)
    return float(table.max(axis=1).toarray().sum()) / len(labels_true)


def sklearn_score(built, score, **_):
    from sklearn import metrics

    if score == "ari":
        return metrics.adjusted_rand_score(*built)
    if score == "nmi":
        return metrics.normalized_mutual_info_score(*built, average_method="arithmetic")
    if score == "v_measure":
        return metrics.v_measure_score(*built, beta=1.0)
    if score == "purity":
        return sklearn_purity(*built)
    return getattr(metrics, f"{score}_score")(*built)


def value(result, **_):
    return {"value": np.float64(result)}


JOBS = [job for score in SCORES for job in (
    harness.Job(f"tavrel {score}", "tavrel", "label_arrays", "tavrel_score", "value", {"score": score}),
    harness.Job(f"{PEER} {score}", "sklearn.metrics", "label_arrays", "sklearn_score", "value", {"score": score}))]


def print_grid_point(n, k, rows):
    """One line per score: both sides' times and peaks, the ratios and the difference of the values.
    Returns {score: (whole ratio, alone ratio, difference)} for the scores both sides ran."""
    print(f"\n{n:,} items, {k:,} clusters\n{'score':<17}{'tavrel ms':>11}{PEER + ' ms':>17}{'tavrel/whole':>14}"
          f"{'tavrel/alone':>14}{'tavrel MB':>11}{PEER + ' MB':>17}{'|difference|':>14}")
    figures = {}
    for score in SCORES:
        ours, theirs = rows[f"tavrel {score}"], rows[f"{PEER} {score}"]
        if "whole s" not in ours:
            print(f"{score:<17}  skipped: {ours['note']}")
            continue
        if "whole s" not in theirs:
            print(f"{score:<17}{ours['alone s'] * 1e3:>11.2f}  {PEER} skipped: {theirs['note']}")
            continue
        whole, alone = (harness.ratio(rows, f"{PEER} {score}", key, reference=f"tavrel {score}")
                        for key in ("whole s", "alone s"))
        difference = max(abs(float(a["value"]) - float(b["value"]))
                         for a in ours["results"] for b in theirs["results"])
        figures[score] = (whole, alone, difference)
        print(f"{score:<17}{ours['alone s'] * 1e3:>11.2f}{theirs['alone s'] * 1e3:>17.1f}{whole:>14.3f}"
              f"{alone:>14.3f}{harness.peak_text(ours):>11}{harness.peak_text(theirs):>17}{difference:>14.1e}",
              flush=True)
    return figures


FLOOR_SIZES = (10**4, 10**5, 10**6, 10**7)
FLOOR_CLUSTER_COUNTS = (10, 100, 1000)
QUICK_FLOOR_SIZES, QUICK_FLOOR_CLUSTER_COUNTS = (10**4,), (10, 100)
FLOOR_GOAL = 2.0


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed_call(function):
    """(seconds, minor page faults) of one call."""
    faults = minor_faults()
    start = time.perf_counter()
    function()
    seconds = time.perf_counter() - start
    return seconds, minor_faults() - faults


def floor_turns(n):
    """Calls per score and grid point: enough for a stable median, about a second at most."""
    return max(5, min(200, 2 * 10**7 // n))


def against_floor(sizes, cluster_counts):
    """Every score against one bincount pass over the same labels, taking turns in this process.
    Returns {n: (worst ratio, its score, its cluster count)}."""
    import tavrel

    rng = np.random.default_rng(2025)
    worst = {}
    print(f"\nagainst one np.bincount(labels_true * k + labels_pred) pass, same process, calls taking turns"
          f"\n{'items':>11}{'clusters':>9}  {'score':<17}{'tavrel ms':>10}{'bincount ms':>12}{'ratio':>8}"
          f"{'faults/call':>13}{'bincount faults':>17}")
    for n in sizes:
        for k in cluster_counts:
            labels_true, labels_pred = rng.integers(0, k, n), rng.integers(0, k, n)
            floor = lambda: np.bincount(labels_true * k + labels_pred)  # noqa: E731
            for score in SCORES:
                call = (lambda f=getattr(tavrel, score): f(labels_true, labels_pred))
                for warm in (floor, call, floor, call):
                    warm()
                ours, theirs = [], []
                for _ in range(floor_turns(n)):
                    theirs.append(timed_call(floor))
                    ours.append(timed_call(call))
                ratio = statistics.median(a[0] / b[0] for a, b in zip(ours, theirs))
                median = lambda values, i: statistics.median(v[i] for v in values)  # noqa: E731
                print(f"{n:>11,}{k:>9,}  {score:<17}{median(ours, 0) * 1e3:>10.3f}{median(theirs, 0) * 1e3:>12.3f}"
                      f"{ratio:>8.2f}{median(ours, 1):>13.0f}{median(theirs, 1):>17.0f}", flush=True)
                if ratio > worst.get(n, (0.0,))[0]:
                    worst[n] = (ratio, score, k)
    print()
    for n, (ratio, score, k) in worst.items():
        verdict = "met" if ratio <= FLOOR_GOAL else "NOT met"
        print(f"goal at {n:,} items: slowest score {ratio:.2f}x the bincount pass ({score}, {k:,} clusters); "
              f"{verdict} (at most {FLOOR_GOAL:.1f}x)")
    return worst


def main():
    arguments = harness.parser(__doc__, "10^5 and 10^6 items, each with 10, 1000 and 100000 clusters",
                               always=False)
    arguments.add_argument("--full", action="store_true", help="add 10^7 items to the grid")
    arguments.add_argument("--floor-only", action="store_true",
                           help="only the comparison with the bincount pass, not scikit-learn's scores")
    options = arguments.parse_args()
    if options.floor_only:
        sizes, counts = (QUICK_FLOOR_SIZES, QUICK_FLOOR_CLUSTER_COUNTS) if options.quick else (
            FLOOR_SIZES, FLOOR_CLUSTER_COUNTS)
        against_floor(sizes, counts)
        return
    runner = harness.Runner(__file__)
    if options.quick:
        sizes, cluster_counts = QUICK_SIZES, QUICK_CLUSTER_COUNTS
    else:
        sizes, cluster_counts = FULL_SIZES if options.full else SIZES, CLUSTER_COUNTS
    rng = np.random.default_rng(2024)
    slowest, largest_difference = {}, 0.0
    for n in sizes:
        if options.quick:
            repeats = 1
        else:
            # scikit-learn takes about a second per score at 10^6 items, so it runs once there.
            repeats = (lambda job, n=n: 5 if job.module == "tavrel" else (1 if n >= 10**6 else 3))
        for k in cluster_counts:
            inputs = {"labels_true": rng.integers(0, k, n), "labels_pred": rng.integers(0, k, n)}
            figures = print_grid_point(n, k, runner.measure(JOBS, inputs, repeats, n))
            for score, (whole, alone, difference) in figures.items():
                largest_difference = max(largest_difference, difference)
                if alone > slowest.get(n, (0.0,))[0]:
                    slowest[n] = (alone, whole, score, k)
    print()
    for n, (alone, whole, score, k) in slowest.items():
        print(f"slowest tavrel/{PEER} at {n:,} items: alone {alone:.3f}, whole {whole:.3f} ({score}, {k:,} clusters)")
    print(f"largest |difference| of values: {largest_difference:.1e}")
    if options.quick:
        against_floor(QUICK_FLOOR_SIZES, QUICK_FLOOR_CLUSTER_COUNTS)
    else:
        against_floor(FLOOR_SIZES, FLOOR_CLUSTER_COUNTS)


if __name__ == "__main__":
    main()
