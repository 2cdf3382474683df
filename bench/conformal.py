"""Coverage and speed of HierarchicalConformal.

Coverage: a three-level hierarchy, coherent actuals and base forecasts with Gaussian noise, many
random calibration/test splits. Prints, for alpha 0.1 and 0.2, how often every series lies inside
its interval (the box the predictor hands out) and how often the residual norm is within the
half-width (the event the split-conformal rank controls exactly: between 1 - alpha and
1 - alpha + 1/(N + 1) on average). This is a check, not a speed comparison: it runs in this process.

Speed: calibrate against the same computation in NumPy (S @ solve(S^T S, S^T Yhat), column norms,
sort, finite-sample rank), on a 500-series grouped hierarchy with 1,000 samples, random binary trees
of 100 leaves with 10,000 samples and of 1,000 leaves with 1,000. Both start from the same NumPy
arrays (S, actuals, forecasts) and run in their own interpreter with one BLAS thread. Two times per
library: the whole job (tavrel: HierarchicalConformal(S) and calibrate; NumPy: the closed form) and
the algorithm alone (tavrel: calibrate on the constructed model; NumPy: the closed form again). These
jobs take milliseconds, so each time is the best of --repeat runs in each of two rounds, the
libraries taking turns (one round with --quick). Printed as tavrel's time over
NumPy's (below 1 means tavrel is faster), beside the peak memory and the relative difference of the
half-widths from NumPy's.
Goal: tavrel's whole job at most NumPy's (ratio at most 1.0), half-widths within 1e-9.

Run: PYTHONPATH=build/<dir>/tavrel python3 bench/conformal.py [--quick] [--skip-coverage] [--repeat R]
"""
import math

import numpy as np

import harness
from common import random_merges

ALPHA = 0.1
REPEATS, ROUNDS, QUICK_ROUNDS = 10, 2, 1
DIFFERENCE_GOAL = 1e-9


def hierarchy(groups):
    """Summing matrix of total, one row per group, then the leaves; groups = leaves per group."""
    n = sum(groups)
    rows = [np.ones(n)]
    start = 0
    for size in groups:
        row = np.zeros(n)
        row[start : start + size] = 1.0
        rows.append(row)
        start += size
    rows.extend(np.eye(n))
    return np.array(rows)


def samples(rng, S, count, noise):
    bottom = rng.normal(10.0, 3.0, size=(S.shape[1], count))
    actuals = S @ bottom
    forecasts = actuals + rng.normal(0.0, noise, size=actuals.shape)
    return actuals, forecasts


def coverage(alpha, splits=400, n_calib=100, n_test=50, seed=7):
    import tavrel

    rng = np.random.default_rng(seed)
    S = hierarchy([2, 3])  # 1 + 2 + 5 = 8 series over 5 leaves
    # One series' forecasts are noisier, so the box and the norm differ.
    noise = np.full(S.shape[0], 1.0)
    noise[0] = 2.5
    actuals, forecasts = samples(rng, S, splits * (n_calib + n_test), noise[:, None])
    inside_box = 0
    inside_norm = 0
    total = 0
    for split in range(splits):
        order = rng.permutation(actuals.shape[1])[: n_calib + n_test]
        calib, test = order[:n_calib], order[n_calib:]
        model = tavrel.HierarchicalConformal(S)
        model.calibrate(actuals[:, calib], forecasts[:, calib], alpha)
        for j in test:
            lower, upper = model.predict(forecasts[:, j])
            truth = actuals[:, j]
            inside_box += bool(np.all((lower <= truth) & (truth <= upper)))
            centre = (lower + upper) / 2.0
            half = (upper - lower)[0] / 2.0
            inside_norm += bool(np.linalg.norm(truth - centre) <= half)
            total += 1
    return inside_box / total, inside_norm / total, n_calib


# Builders: build(inputs) -> the library's own input.

def tavrel_model(inputs, **_):
    import tavrel

    return tavrel.HierarchicalConformal(inputs["S"]), inputs["actuals"], inputs["forecasts"], inputs["alpha"]


def arrays(inputs, **_):
    return inputs["S"], inputs["actuals"], inputs["forecasts"], inputs["alpha"]


# Runs: the library's own call.

def tavrel_calibrate(built, **_):
    model, actuals, forecasts, alpha = built
    model.calibrate(actuals, forecasts, alpha)
    return model, forecasts[:, 0]


def numpy_calibrate(built, **_):
    S, actuals, forecasts, alpha = built
    A = S.T @ S
    B = S.T @ forecasts
    X = np.linalg.solve(A, B)
    reconciled = S @ X
    scores = np.sort(np.sqrt(((actuals - reconciled) ** 2).sum(axis=0)))
    n = scores.shape[0]
    q = math.ceil((n + 1.0) * (1.0 - alpha))
    return scores[min(n, q) - 1]


# Outputs (untimed): the half-width of the intervals.

def tavrel_half_width(result, **_):
    model, forecast = result
    lower, upper = model.predict(forecast)
    return {"half_width": np.array((upper - lower)[0] / 2.0)}


def numpy_half_width(result, **_):
    return {"half_width": np.array(result)}


JOBS = [harness.Job("tavrel", "tavrel", "tavrel_model", "tavrel_calibrate", "tavrel_half_width", statistic="min"),
        harness.Job("numpy", "numpy", "arrays", "numpy_calibrate", "numpy_half_width", statistic="min")]


def speed_cases(rng, quick):
    import tavrel

    if quick:
        groups = [len(part) for part in np.array_split(np.arange(45), 4)]
        yield "grouped, 50 series", hierarchy(groups), 200  # 1 + 4 + 45 series
        yield "tree, 50 leaves", tavrel.summing_matrix_from_tree(random_merges(rng, 50), 50), 1000
        yield "tree, 200 leaves", tavrel.summing_matrix_from_tree(random_merges(rng, 200), 200), 200
        return
    groups = [len(part) for part in np.array_split(np.arange(480), 19)]
    yield "grouped, 500 series", hierarchy(groups), 1000  # 1 + 19 + 480 series
    yield "tree, 100 leaves", tavrel.summing_matrix_from_tree(random_merges(rng, 100), 100), 10000
    yield "tree, 1000 leaves", tavrel.summing_matrix_from_tree(random_merges(rng, 1000), 1000), 1000


def relative_half_width_difference(ours, theirs):
    return abs(float(ours["half_width"]) - float(theirs["half_width"])) / abs(float(theirs["half_width"]))


def check(rows):
    """Adds each row's largest relative difference of its half-widths from NumPy's first; returns
    tavrel's (infinite when either did not run)."""
    return harness.largest_difference(rows, relative_half_width_difference, "half-width diff")


def speed(runner, repeats, quick):
    rounds = QUICK_ROUNDS if quick else ROUNDS
    rng = np.random.default_rng(11)
    verdicts = []
    for name, S, count in speed_cases(rng, quick):
        actuals, forecasts = samples(rng, S, count, 1.0)
        inputs = {"S": S, "actuals": actuals, "forecasts": forecasts, "alpha": ALPHA}
        rows = runner.measure(JOBS, inputs, repeats, S.shape[0] * count, rounds)
        difference = check(rows)
        harness.print_rows(f"calibrate, {name}: {S.shape[0]} series x {count} samples, alpha {ALPHA}, "
                           f"best of {rounds} x {repeats} runs, one BLAS thread", rows, reference="tavrel",
                           columns=("half-width diff",), unit="ms")
        verdicts.append((name, harness.ratio(rows, "numpy"), harness.ratio(rows, "numpy", "alone s"), difference))
    print()
    for name, whole, alone, difference in verdicts:
        if whole is None:
            print(f"goal, {name}: not judged, tavrel or NumPy did not run")
            continue
        met = whole <= 1.0 and difference <= DIFFERENCE_GOAL
        print(f"goal, {name}: tavrel/NumPy whole job = {whole:.3f} (algorithm alone {alone:.3f}), half-width "
              f"difference {difference:.1e}; {'met' if met else 'NOT met'} (whole at most 1.0, difference at "
              f"most {DIFFERENCE_GOAL:.0e})")


def main():
    arguments = harness.parser(__doc__, f"the three cases above and {ROUNDS} rounds", "one round",
                               always=False)
    arguments.add_argument("--skip-coverage", action="store_true", help="only the speed comparison")
    arguments.add_argument("--repeat", type=int, default=REPEATS,
                           help=f"runs per library and round, the best is kept (default {REPEATS})")
    options = arguments.parse_args()
    if not options.skip_coverage:
        for alpha in (0.1, 0.2):
            box, norm, n_calib = coverage(alpha)
            print(
                f"coverage alpha={alpha}: every series inside {box:.4f}, residual norm inside {norm:.4f} "
                f"(target >= {1 - alpha:.2f}, norm at most {1 - alpha + 1 / (n_calib + 1):.4f} on average)"
            )
    speed(harness.Runner(__file__), options.repeat, options.quick)


if __name__ == "__main__":
    main()
