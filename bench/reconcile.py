"""Reconciliation speed: tavrel.reconcile against NumPy's closed form and hierarchicalforecast.

For a star (simple_star_matrix) and a random binary tree (summing_matrix_from_tree) of n bottom
series, each method is timed in the same run on the same inputs, single-threaded:
  - tavrel.reconcile(S, y, method, ...)
  - NumPy: S @ solve(S^T W^-1 S, S^T W^-1 y), W^-1 applied by row scaling (wls) or solve(C, .) (mint)
  - hierarchicalforecast's MinTrace ("ols", "wls_struct", "mint_cov"), when it is installed; its MinT
    time includes its own covariance estimate from the in-sample residuals, which the others take as
    input (the covariance handed to them is that same estimate).
Printed: best-of times, tavrel / NumPy (goal: at most 1.0 at n = 2000), hierarchicalforecast / tavrel
(goal: above 1), and the largest difference from NumPy relative to the largest |value| (goal 1e-9).

    PYTHONPATH=build/<name>/tavrel python3 bench/reconcile.py [n ...] [--repeat R]
"""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[variable] = "1"

import argparse  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import tavrel  # noqa: E402
from common import best_time, random_merges  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the environment variables above already pin the BLAS
    threadpool_limits = None

try:
    from hierarchicalforecast.methods import MinTrace
except Exception as error:  # noqa: BLE001 - any failure to import means no baseline
    MinTrace = None
    HF_MISSING = f"{type(error).__name__}: {error}"


def numpy_closed_form(s, y, method, weights, covariance):
    if method == "ols":
        sw, yw = s, y
    elif method == "wls":
        reciprocal = 1.0 / weights
        sw, yw = s * reciprocal[:, None], y * reciprocal
    else:
        solved = np.linalg.solve(covariance, np.column_stack([s, y]))
        sw, yw = solved[:, :-1], solved[:, -1]
    return s @ np.linalg.solve(s.T @ sw, s.T @ yw)


HF_METHOD = {"ols": "ols", "wls": "wls_struct", "mint": "mint_cov"}


def hf_reconcile(s, y, method, insample, insample_hat, aggregates_first):
    # hierarchicalforecast wants the aggregate rows first and the bottom identity last.
    order = aggregates_first
    kwargs = {}
    if method == "mint":
        kwargs = {"y_insample": insample[order], "y_hat_insample": insample_hat[order]}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = MinTrace(method=HF_METHOD[method]).fit_predict(S=s[order], y_hat=y[order, None], **kwargs)
    back = np.empty(len(order), dtype=np.int64)
    back[order] = np.arange(len(order))
    return result["mean"].ravel()[back]


def relative_difference(a, b):
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-300))


def run(sizes, repeat):
    rng = np.random.default_rng(2024)
    if MinTrace is None:
        print(f"note: hierarchicalforecast is not available ({HF_MISSING}); its columns are skipped")
    header = (f"{'hierarchy':<9} {'n':>5} {'m':>5} {'method':<5} {'tavrel s':>9} {'numpy s':>9} "
              f"{'tv/np':>6} {'hf s':>9} {'hf/tv':>6} {'diff np':>9} {'diff hf':>9}")
    print(header)
    print("-" * len(header))
    worst_at_largest = {}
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
            aggregates_first = np.array(aggregates + bottom)
            truth = s @ rng.uniform(50.0, 150.0, n)
            y = truth + rng.normal(0.0, 5.0, m)
            samples = m + 20
            insample = truth[:, None] + rng.normal(0.0, 5.0, (m, samples))
            insample_hat = truth[:, None] + rng.normal(0.0, 5.0, (m, samples))
            covariance = np.cov(insample - insample_hat)
            weights = s.sum(axis=1)
            for method in ("ols", "wls", "mint"):
                kwargs = {"weights": weights} if method == "wls" else {}
                if method == "mint":
                    kwargs = {"covariance": covariance}
                reps = repeat if m <= 2100 or method != "mint" else 1
                t_tavrel, ours = best_time(lambda: tavrel.reconcile(s, y, method, **kwargs), reps)
                t_numpy, reference = best_time(
                    lambda: numpy_closed_form(s, y, method, weights, covariance), reps)
                t_hf, diff_hf, hf_ratio = float("nan"), float("nan"), float("nan")
                if MinTrace is not None:
                    t_hf, theirs = best_time(
                        lambda: hf_reconcile(s, y, method, insample, insample_hat, aggregates_first), reps)
                    diff_hf = relative_difference(theirs, reference)
                    hf_ratio = t_hf / t_tavrel
                ratio = t_tavrel / t_numpy
                diff = relative_difference(ours, reference)
                print(f"{shape:<9} {n:>5} {m:>5} {method:<5} {t_tavrel:>9.4f} {t_numpy:>9.4f} {ratio:>6.2f} "
                      f"{t_hf:>9.4f} {hf_ratio:>6.2f} {diff:>9.1e} {diff_hf:>9.1e}", flush=True)
                if n == max(sizes):
                    worst_at_largest[(shape, method)] = (ratio, hf_ratio, diff)
    print()
    print(f"at n = {max(sizes)}: tavrel/numpy (goal <= 1), hf/tavrel (goal > 1), difference (goal <= 1e-9)")
    for (shape, method), (ratio, hf_ratio, diff) in worst_at_largest.items():
        verdict = "ok" if ratio <= 1.0 and diff <= 1e-9 and not hf_ratio < 1.0 else "MISSED"
        print(f"  {shape:<5} {method:<5} {ratio:6.2f} {hf_ratio:7.2f} {diff:9.1e}  {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sizes", nargs="*", type=int, default=[100, 500, 1000, 2000])
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    if threadpool_limits is not None:
        with threadpool_limits(limits=1):
            run(arguments.sizes, arguments.repeat)
    else:
        run(arguments.sizes, arguments.repeat)


if __name__ == "__main__":
    main()
