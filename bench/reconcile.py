"""Reconciliation speed: tavrel.reconcile against NumPy's closed form and hierarchicalforecast.

For a star (simple_star_matrix) and a random binary tree (summing_matrix_from_tree) of n bottom
series and each method (ols, wls, mint), every library starts from the same NumPy arrays (the
summing matrix S, the base forecasts y, the wls weights, the mint covariance) and runs in its own
interpreter with one BLAS thread:
  - tavrel.reconcile(S, y, method, ...) on the arrays;
  - NumPy: S @ solve(S^T W^-1 S, S^T W^-1 y), W^-1 applied by row scaling (wls) or solve(C, .) (mint);
  - hierarchicalforecast's MinTrace ("ols", "wls_struct", "mint_cov"), when it is installed, on the
    arrays with the aggregate rows first; its MinT time includes its own covariance estimate from
    the in-sample residuals, which the others take as input (the covariance handed to them is that
    same estimate).
Two times per library: the whole job, which includes building its input from the arrays (nothing
for tavrel and NumPy, the reordering for hierarchicalforecast), and the algorithm alone (its own
call). These jobs take milliseconds, so each time is the best of several runs (see --repeat) in each
of two rounds, the libraries taking turns (one round with --quick).
Printed as tavrel's time over the library's (below 1 means tavrel is faster), beside the peak memory
and the largest difference from NumPy's result relative to the largest |value| of NumPy's.
Goal at the largest n: tavrel's whole job at most NumPy's (ratio at most 1.0) and below
hierarchicalforecast's, with the difference at most 1e-9.

    PYTHONPATH=build/<name>/tavrel python3 bench/reconcile.py [n ...] [--quick] [--repeat R]
"""
import warnings

import numpy as np

import harness
from common import random_merges

SIZES, QUICK_SIZES = (100, 500, 1000, 2000), (200,)
METHODS = ("ols", "wls", "mint")
REPEATS, ROUNDS, QUICK_ROUNDS = 3, 2, 1
DIFFERENCE_GOAL = 1e-9
HF_LABEL = "hierarchicalforecast"
HF_METHOD = {"ols": "ols", "wls": "wls_struct", "mint": "mint_cov"}


# Builders: build(inputs, method) -> the library's own input.

def arrays(inputs, **_):
    return inputs


def hf_inputs(inputs, method, **_):
    from hierarchicalforecast.methods import MinTrace

    # hierarchicalforecast wants the aggregate rows first and the bottom identity last.
    order = inputs["aggregates_first"]
    kwargs = {}
    if method == "mint":
        kwargs = {"y_insample": inputs["insample"][order], "y_hat_insample": inputs["insample_hat"][order]}
    back = np.empty(len(order), dtype=np.int64)
    back[order] = np.arange(len(order))
    return MinTrace(method=HF_METHOD[method]), inputs["S"][order], inputs["y"][order, None], kwargs, back


# Runs: the library's own call.

def tavrel_reconcile(inputs, method, **_):
    import tavrel

    kwargs = {}
    if method == "wls":
        kwargs = {"weights": inputs["weights"]}
    elif method == "mint":
        kwargs = {"covariance": inputs["covariance"]}
    return tavrel.reconcile(inputs["S"], inputs["y"], method, **kwargs)


def numpy_closed_form(inputs, method, **_):
    s, y = inputs["S"], inputs["y"]
    if method == "ols":
        sw, yw = s, y
    elif method == "wls":
        reciprocal = 1.0 / inputs["weights"]
        sw, yw = s * reciprocal[:, None], y * reciprocal
    else:
        solved = np.linalg.solve(inputs["covariance"], np.column_stack([s, y]))
        sw, yw = solved[:, :-1], solved[:, -1]
    return s @ np.linalg.solve(s.T @ sw, s.T @ yw)


def hf_reconcile(built, **_):
    model, s, y, kwargs, back = built
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = model.fit_predict(S=s, y_hat=y, **kwargs)
    return result["mean"].ravel()[back]


def reconciled(result, **_):
    return {"reconciled": np.asarray(result, dtype=np.float64)}


def jobs(method):
    options = {"method": method}
    return [harness.Job("tavrel", "tavrel", "arrays", "tavrel_reconcile", "reconciled", options, statistic="min"),
            harness.Job("numpy", "numpy", "arrays", "numpy_closed_form", "reconciled", options, statistic="min"),
            harness.Job(HF_LABEL, "hierarchicalforecast", "hf_inputs", "hf_reconcile", "reconciled", options,
                        statistic="min")]


def cases(sizes, with_insample):
    """(n, shape, arrays) for every size, star then tree, from one generator in a fixed order. The
    in-sample forecasts (hierarchicalforecast's input for MinT) are kept only when `with_insample`."""
    import tavrel

    rng = np.random.default_rng(2024)
    for n in sizes:
        for shape in ("star", "tree"):
            if shape == "star":
                s = tavrel.simple_star_matrix(n)
            else:
                s = tavrel.summing_matrix_from_tree(random_merges(rng, n), n)
            m = s.shape[0]
            # Aggregate rows: the star's total is row 0, the tree's merge rows follow its leaves.
            aggregates = [0] if shape == "star" else list(range(n, m))
            bottom = list(range(1, m)) if shape == "star" else list(range(n))
            truth = s @ rng.uniform(50.0, 150.0, n)
            y = truth + rng.normal(0.0, 5.0, m)
            samples = m + 20
            insample = truth[:, None] + rng.normal(0.0, 5.0, (m, samples))
            insample_hat = truth[:, None] + rng.normal(0.0, 5.0, (m, samples))
            data = {"S": s, "y": y, "weights": s.sum(axis=1), "covariance": np.cov(insample - insample_hat),
                    "aggregates_first": np.array(aggregates + bottom, dtype=np.int64)}
            if with_insample:
                data.update(insample=insample, insample_hat=insample_hat)
            yield n, shape, data


def method_inputs(data, method):
    """The arrays a method's jobs read: weights only for wls, the covariance and in-sample forecasts
    only for mint (the files are written once per measurement)."""
    unused = {"ols": ("weights", "covariance", "insample", "insample_hat"),
              "wls": ("covariance", "insample", "insample_hat"),
              "mint": ("weights",)}[method]
    return {name: value for name, value in data.items() if name not in unused}


def repeat_count(base, m, method):
    """Runs per job and round: ten times `base` up to 1,000 series (jobs of a few milliseconds at
    most), `base` above that and one run for MinT above 2,100 series (seconds per run)."""
    if m <= 1000:
        return 10 * base
    return 1 if method == "mint" and m > 2100 else base


def relative_difference(a, b):
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-300))


def check(rows):
    """Adds each row's largest difference from NumPy's first result over its repeats; returns tavrel's
    (infinite when either did not run)."""
    return harness.largest_difference(
        rows, lambda ours, theirs: relative_difference(ours["reconciled"], theirs["reconciled"]), "diff from numpy")


def main():
    arguments = harness.parser(__doc__, "n = " + ", ".join(map(str, SIZES)) + f" and {ROUNDS} rounds",
                               "one round", always=False)
    arguments.add_argument("sizes", nargs="*", type=int,
                           help="bottom series n of each hierarchy (default " + " ".join(map(str, SIZES)) + ")")
    arguments.add_argument("--repeat", type=int, default=REPEATS,
                           help=f"runs per job and round, the best is kept (default {REPEATS}); jobs of up to "
                                "1,000 series get ten times as many, MinT above 2,100 series one run")
    options = arguments.parse_args()
    sizes = options.sizes or (QUICK_SIZES if options.quick else SIZES)
    rounds = QUICK_ROUNDS if options.quick else ROUNDS
    with_hf = harness.installed("hierarchicalforecast")
    if not with_hf:
        print("note: hierarchicalforecast is not installed (it is not in the bench extra: "
              "pip install hierarchicalforecast adds it); its rows are skipped")
    runner = harness.Runner(__file__)
    at_largest = []
    for n, shape, data in cases(sizes, with_hf):
        m = data["S"].shape[0]
        for method in METHODS:
            repeats = repeat_count(options.repeat, m, method)
            rows = runner.measure(jobs(method), method_inputs(data, method), repeats, m, rounds)
            difference = check(rows)
            harness.print_rows(f"{shape}, n = {n}, m = {m}, {method}: best of {rounds} x {repeats} runs, "
                               "one BLAS thread", rows, reference="tavrel", columns=("diff from numpy",), unit="ms")
            if n == max(sizes):
                at_largest.append((shape, method, harness.ratio(rows, "numpy"),
                                   harness.ratio(rows, "numpy", "alone s"), harness.ratio(rows, HF_LABEL),
                                   difference))
    print(f"\ngoal at n = {max(sizes)}: tavrel/numpy whole job at most 1.0 (algorithm alone beside it), "
          f"tavrel/hierarchicalforecast whole job below 1, difference from NumPy at most {DIFFERENCE_GOAL:.0e}")
    print(f"  {'':<5} {'':<5} {'np whole':>8} {'np alone':>8} {'hf whole':>8} {'diff':>9}")
    for shape, method, whole, alone, hf_whole, difference in at_largest:
        if whole is None:
            print(f"  {shape:<5} {method:<5} not judged, tavrel or NumPy did not run")
            continue
        met = whole <= 1.0 and difference <= DIFFERENCE_GOAL and (hf_whole is None or hf_whole < 1.0)
        hf_text = f"{hf_whole:>8.3f}" if hf_whole is not None else f"{'skipped':>8}"
        print(f"  {shape:<5} {method:<5} {whole:>8.3f} {alone:>8.3f} {hf_text} {difference:>9.1e}  "
              f"{'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
