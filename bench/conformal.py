"""Coverage and speed of HierarchicalConformal.

Coverage: a three-level hierarchy, coherent actuals and base forecasts with Gaussian noise, many
random calibration/test splits. Prints, for alpha 0.1 and 0.2, how often every series lies inside
its interval (the box the predictor hands out) and how often the residual norm is within the
half-width (the event the split-conformal rank controls exactly: between 1 - alpha and
1 - alpha + 1/(N + 1) on average).

Speed: calibrate on 1,000 samples of a 500-series hierarchy against the same computation in NumPy
(OLS normal equations, column norms, sort, finite-sample rank), with NumPy's BLAS at its default
thread count and limited to one thread. Prints the times and the ratios NumPy / tavrel.

Run: PYTHONPATH=build/<dir>/tavrel python3 bench/conformal.py
"""

import math
import time

import numpy as np

import tavrel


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


def best_of(fn, repeats):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def speed(repeats=5):
    rng = np.random.default_rng(11)
    groups = [len(part) for part in np.array_split(np.arange(480), 19)]
    S = hierarchy(groups)  # 1 + 19 + 480 = 500 series
    actuals, forecasts = samples(rng, S, 1000, 1.0)
    alpha = 0.1

    model = tavrel.HierarchicalConformal(S)
    model.calibrate(actuals, forecasts, alpha)
    lower, upper = model.predict(forecasts[:, 0])
    ours = (upper - lower)[0] / 2.0
    theirs = numpy_calibrate(S, actuals, forecasts, alpha)
    assert abs(ours - theirs) <= 1e-9 * max(1.0, abs(theirs)), (ours, theirs)

    t_ours = best_of(lambda: model.calibrate(actuals, forecasts, alpha), repeats)
    t_numpy = best_of(lambda: numpy_calibrate(S, actuals, forecasts, alpha), repeats)
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        t_numpy_1 = None
    else:
        with threadpool_limits(limits=1):
            t_numpy_1 = best_of(lambda: numpy_calibrate(S, actuals, forecasts, alpha), repeats)
    return S.shape, t_ours, t_numpy, t_numpy_1


def main():
    for alpha in (0.1, 0.2):
        box, norm, n_calib = coverage(alpha)
        print(
            f"coverage alpha={alpha}: every series inside {box:.4f}, residual norm inside {norm:.4f} "
            f"(target >= {1 - alpha:.2f}, norm at most {1 - alpha + 1 / (n_calib + 1):.4f} on average)"
        )
    shape, t_ours, t_numpy, t_numpy_1 = speed()
    print(f"calibrate, {shape[0]} series x 1000 samples: tavrel {t_ours * 1e3:.1f} ms")
    print(f"  numpy (default BLAS threads) {t_numpy * 1e3:.1f} ms, ratio numpy/tavrel {t_numpy / t_ours:.2f}")
    if t_numpy_1 is not None:
        print(f"  numpy (one BLAS thread)      {t_numpy_1 * 1e3:.1f} ms, ratio numpy/tavrel {t_numpy_1 / t_ours:.2f}")


if __name__ == "__main__":
    main()
