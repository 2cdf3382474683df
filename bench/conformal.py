"""Coverage and speed of HierarchicalConformal.

Coverage: a three-level hierarchy, coherent actuals and base forecasts with Gaussian noise, many
random calibration/test splits. Prints, for alpha 0.1 and 0.2, how often every series lies inside
its interval (the box the predictor hands out) and how often the residual norm is within the
half-width (the event the split-conformal rank controls exactly: between 1 - alpha and
1 - alpha + 1/(N + 1) on average).

Speed: calibrate against the same computation in NumPy (S @ solve(S^T S, S^T Yhat), column norms,
sort, finite-sample rank) with one BLAS thread, in the same run: a 500-series grouped hierarchy with
1,000 samples, random binary trees of 100 leaves with 10,000 samples and of 1,000 leaves with 1,000.
Prints the times, tavrel / NumPy (goal: at most 1.0) and the relative difference of the half-widths
(goal: at most 1e-9).

Run: PYTHONPATH=build/<dir>/tavrel python3 bench/conformal.py [--skip-coverage]
"""

import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[variable] = "1"

import argparse  # noqa: E402
import math  # noqa: E402

import numpy as np  # noqa: E402

import tavrel  # noqa: E402
from common import best_time, random_merges  # noqa: E402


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


def numpy_calibrate(S, actuals, forecasts, alpha):
    A = S.T @ S
    B = S.T @ forecasts
    X = np.linalg.solve(A, B)
    reconciled = S @ X
    scores = np.sort(np.sqrt(((actuals - reconciled) ** 2).sum(axis=0)))
    n = scores.shape[0]
    q = math.ceil((n + 1.0) * (1.0 - alpha))
    return scores[min(n, q) - 1]


def speed_cases(rng):
    groups = [len(part) for part in np.array_split(np.arange(480), 19)]
    yield "grouped, 500 series", hierarchy(groups), 1000  # 1 + 19 + 480 series
    yield "tree, 100 leaves", tavrel.summing_matrix_from_tree(random_merges(rng, 100), 100), 10000
    yield "tree, 1000 leaves", tavrel.summing_matrix_from_tree(random_merges(rng, 1000), 1000), 1000


def speed(repeats=5):
    rng = np.random.default_rng(11)
    alpha = 0.1
    rows = []
    for name, S, count in speed_cases(rng):
        actuals, forecasts = samples(rng, S, count, 1.0)
        model = tavrel.HierarchicalConformal(S)
        model.calibrate(actuals, forecasts, alpha)
        lower, upper = model.predict(forecasts[:, 0])
        ours = (upper - lower)[0] / 2.0
        theirs = numpy_calibrate(S, actuals, forecasts, alpha)
        t_ours, _ = best_time(lambda: model.calibrate(actuals, forecasts, alpha), repeats)
        t_numpy, _ = best_time(lambda: numpy_calibrate(S, actuals, forecasts, alpha), repeats)
        rows.append((name, S.shape[0], count, t_ours, t_numpy, abs(ours - theirs) / abs(theirs)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--skip-coverage", action="store_true")
    arguments = parser.parse_args()
    if not arguments.skip_coverage:
        for alpha in (0.1, 0.2):
            box, norm, n_calib = coverage(alpha)
            print(
                f"coverage alpha={alpha}: every series inside {box:.4f}, residual norm inside {norm:.4f} "
                f"(target >= {1 - alpha:.2f}, norm at most {1 - alpha + 1 / (n_calib + 1):.4f} on average)"
            )
    print(f"{'calibrate':<22} {'series':>6} {'samples':>7} {'tavrel ms':>10} {'numpy ms':>9} {'tv/np':>6} "
          f"{'diff':>8}  verdict")
    for name, series, count, t_ours, t_numpy, diff in speed():
        ratio = t_ours / t_numpy
        verdict = "ok" if ratio <= 1.0 and diff <= 1e-9 else "MISSED"
        print(f"{name:<22} {series:>6} {count:>7} {t_ours * 1e3:>10.1f} {t_numpy * 1e3:>9.1f} {ratio:>6.2f} "
              f"{diff:>8.1e}  {verdict}")


if __name__ == "__main__":
    main()
