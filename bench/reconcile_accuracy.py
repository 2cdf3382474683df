"""Reconciliation accuracy: tavrel.reconcile, and the centre of HierarchicalConformal's intervals,
judged against exact rational answers on generated systems of up to 12 series.

Two sets of systems (tests/reconcile_oracle.py builds them and holds the exact solver and the rules):
  - hostile: forecasts of either sign from 1e-320 to 1e300 (some zero), weights and variances from
    1e-300 to 1e300 (half of the systems over the whole range, the others over a random window of
    it), aggregate entries and columns of S of any magnitude;
  - ordinary: forecasts from 10 to 1,000, variances spread over 1e±3, 1e±6 or 1e±10.
Families of S take turns: stars; trees and forests (random merges, some aggregate rows dropped, so
that nodes have any number of children); unit rows under integer aggregate rows; the same with
aggregate entries of any magnitude; dense integer S, a third of them rank-deficient; dense S with
columns (hostile: or entries) of any magnitude; any of these with rows of zeros added; and, hostile
only, any of these with forecasts that nearly cancel (their answer is 2^-10 to 2^-60 of them). Rows
and columns are shuffled at random; m runs from 1 to 12. Methods: OLS, WLS, MinT with a diagonal and with a full (correlated, exactly positive
definite) covariance. Every OLS system also goes through HierarchicalConformal (calibrated on zero
rows of actuals, so that its half-width is 0 and predict returns the reconciled forecasts).

Each answer is exactly one of: correct (within 1e-12 of the largest |exact value|, plus one
subnormal unit), wrong (returned, not correct), of which incoherent (farther than 1e-12 of its norm
from range(S), or non-finite) is counted apart; refused (RuntimeError or ValueError; a "has rank r of
n" refusal of a system that is exactly of full rank is counted as untruthful); crashed (any other
exception). Every call is timed.

--large runs instead 2,000-leaf random binary trees with WLS weights over 1e±3, 1e±12 and 1e±30 and
forecasts of 10 to 1,000, and prints the time of successes and refusals; there the answers (and
NumPy's closed form, for comparison) are checked by a tree recursion in 100-digit decimals (not
exact; on small trees it agrees with the exact answers to 1e-98), not by the exact solver.

    PYTHONPATH=build/<name>/tavrel python3 bench/reconcile_accuracy.py [--set hostile|ordinary|all]
        [--seed S] [--count N] [--jobs J] [--strict] [--quick] [--large] [--named] [--show SET:INDEX]
        [--family NAME] [--method ols|wls|mint-diag|mint-full] [--numpy]

--strict: exit with status 1 when any answer is wrong or incoherent, or any call crashed.
"""
import argparse
import math
import multiprocessing
import sys
import time
from collections import defaultdict
from decimal import Decimal, getcontext
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import reconcile_oracle as oracle  # noqa: E402

DEFAULT_COUNTS = {"hostile": 20_000, "ordinary": 10_000}
QUICK_COUNT = 48
CHUNK = 250
SUBJECT = "tavrel.reconcile"


def judge_one(tavrel, system):
    """The records of one system: one per route (reconcile, and HierarchicalConformal for OLS)."""
    exact = oracle.exact_answer(system)
    if exact is None:
        raise AssertionError(f"{system.label}: the generator made a weight that is not positive definite")
    routes = [("reconcile", oracle.call_reconcile)]
    with_conformal = system.method == "ols" and tavrel.HierarchicalConformal is not None
    if with_conformal:
        routes.append(("conformal", oracle.call_conformal))
    records = []
    for route, call in routes:
        answer, error, seconds = call(tavrel, system)
        outcome = oracle.judge(system, exact, answer, error, seconds)
        records.append(record(system, exact, route, outcome))
    if with_conformal:
        columns = oracle.calibration_columns(system)
        exacts = [e for _, e in columns]
        if oracle.calibration_is_judged(exacts):
            outcome = oracle.judge_calibration(system, exacts, *oracle.call_calibration(tavrel, system, columns))
            records.append(record(system, exact, "calibrate", outcome))
    return records


def record(system, exact, route, outcome):
    return {
        "set": system.set, "family": system.family, "variant": system.variant, "route": route,
        "label": system.label, "deficient": exact.rank < system.s.shape[1], "zero": exact.zero,
        "beyond": exact.beyond_range,
        "verdict": outcome.verdict, "incoherent": outcome.incoherent, "refusal": outcome.refusal,
        "untruthful": outcome.untruthful_rank, "misstated": outcome.misstated_rank,
        "ratio": outcome.error_ratio, "seconds": outcome.seconds, "message": outcome.message,
    }


class NumpyClosedForm:
    """NumPy's closed form S solve(S^T W^-1 S, S^T W^-1 y) in the place of tavrel (reconcile only), as
    a reference of what plain float64 steps give; LinAlgError counts as a refusal."""
    __version__ = np.__version__
    __file__ = "NumPy's closed form"
    HierarchicalConformal = None

    @staticmethod
    def reconcile(s, y, method="ols", weights=None, covariance=None):
        try:
            with np.errstate(all="ignore"):
                if method == "ols":
                    sw, yw = s, y
                elif method == "wls":
                    w = np.asarray(weights)
                    sw, yw = s / w[:, None], y / w
                else:
                    sw, yw = np.linalg.solve(covariance, s), np.linalg.solve(covariance, y)
                return s @ np.linalg.solve(s.T @ sw, s.T @ yw)
        except np.linalg.LinAlgError as error:
            raise RuntimeError(f"singular matrix: NumPy: {error}") from None


def subject(name):
    if name == "numpy":
        return NumpyClosedForm
    import tavrel
    return tavrel


def run_chunk(task):
    kind, seed, start, stop, name, family, variant = task
    module = subject(name)
    families = oracle.SET_FAMILIES[kind]
    out = []
    for index in range(start, stop):
        if family and families[index % len(families)][0] != family:
            continue
        system = oracle.generate(kind, seed, index)
        if variant and system.variant != variant:
            continue
        out.extend(judge_one(module, system))
    return out


def run_sets(sets, seed, counts, jobs, name="tavrel", family=None, variant=None):
    tasks = [(kind, seed, start, min(start + CHUNK, counts[kind]), name, family, variant)
             for kind in sets for start in range(0, counts[kind], CHUNK)]
    if jobs <= 1:
        return [record for task in tasks for record in run_chunk(task)]
    with multiprocessing.get_context("spawn").Pool(jobs) as pool:
        return [record for chunk in pool.imap_unordered(run_chunk, tasks) for record in chunk]


COLUMNS = ("systems", "correct", "wrong", "incoherent", "refused", "rank", "untruthful", "misstated", "precision",
           "range", "other", "crashed", "unsure", "deficient", "ok ms", "refusal ms")


def tally(records):
    row = defaultdict(float)
    ok_seconds, refused_seconds = [], []
    for r in records:
        row["systems"] += 1
        row["unsure" if r["verdict"] == "undetermined" else r["verdict"]] += 1
        row["incoherent"] += r["incoherent"]
        row["deficient"] += r["deficient"]
        if r["verdict"] == "refused":
            kind = r["refusal"] if r["refusal"] in ("rank", "precision", "range") else "other"
            row[kind] += 1
            row["untruthful"] += r["untruthful"]
            row["misstated"] += r["misstated"]
            refused_seconds.append(r["seconds"])
        elif r["verdict"] == "correct":
            ok_seconds.append(r["seconds"])
    row["ok ms"] = 1000 * sum(ok_seconds) / len(ok_seconds) if ok_seconds else math.nan
    row["refusal ms"] = 1000 * sum(refused_seconds) / len(refused_seconds) if refused_seconds else math.nan
    return row


def print_table(title, groups):
    print(f"\n{title}")
    width = max(len(name) for name in groups) + 2
    print("".ljust(width) + " ".join(column.rjust(max(7, len(column))) for column in COLUMNS))
    for name, records in groups.items():
        row = tally(records)
        cells = []
        for column in COLUMNS:
            value = row[column]
            timed = column.endswith(" ms")
            text = ("-" if math.isnan(value) else f"{value:.3f}") if timed else f"{int(value)}"
            cells.append(text.rjust(max(7, len(column))))
        print(name.ljust(width) + " ".join(cells))


def grouped(records, key):
    groups = defaultdict(list)
    for r in records:
        groups[key(r)].append(r)
    return dict(sorted(groups.items()))


def report(records, sets, worst_count=12):
    print("columns: systems; correct; wrong (returned, not within 1e-12); incoherent (of the wrong);")
    print("  refused, and the refusals by kind: rank ('has rank r of n'), of which untruthful (S exactly of")
    print("  full rank, or the covariance exactly regular) and misstated (S deficient, but not of rank r);")
    print("  precision ('singular to working precision'); range ('beyond the float64 range'); other;")
    print("  crashed; deficient (systems whose S is exactly rank-deficient); mean ms of a correct answer")
    print("  and of a refusal.")
    for kind in sets:
        mine = [r for r in records if r["set"] == kind]
        if not mine:
            continue
        calls = [r for r in mine if r["route"] == "reconcile"]
        print_table(f"{SUBJECT}, {kind} set, by family", {**grouped(calls, lambda r: r["family"]),
                                                                  "all": calls})
        print_table(f"{SUBJECT}, {kind} set, by method", grouped(calls, lambda r: r["variant"]))
        conformal = [r for r in mine if r["route"] == "conformal"]
        if conformal:
            print_table(f"tavrel.HierarchicalConformal predict (OLS), {kind} set",
                        {**grouped(conformal, lambda r: r["family"]), "all": conformal})
        calibrated = [r for r in mine if r["route"] == "calibrate"]
        if calibrated:
            print_table(f"tavrel.HierarchicalConformal calibrate, 3 columns at once (OLS; answers of 1e-140 to "
                        f"1e140), {kind} set", {**grouped(calibrated, lambda r: r["family"]), "all": calibrated})
        ok = [r for r in calls if not r["deficient"]]
        refused = sum(r["verdict"] == "refused" for r in ok)
        print(f"{kind}: {refused} of {len(ok)} full-rank systems refused ({100 * refused / max(1, len(ok)):.2f}%); "
              f"{sum(r['zero'] for r in calls)} systems have an exact answer of all zeros, "
              f"{sum(r['beyond'] for r in calls)} an exact answer beyond the float64 range (only a refusal is right there)")
    wrong = sorted((r for r in records if r["verdict"] == "wrong"), key=lambda r: -r["ratio"])
    if wrong:
        print(f"\nworst wrong answers (of {len(wrong)}; rebuild one with --show SET:INDEX):")
        for r in wrong[:worst_count]:
            print(f"  {r['label']}: {r['route']}, {r['family']}, {r['variant']}, error {r['ratio']:.3g} of the "
                  f"largest exact value{', incoherent' if r['incoherent'] else ''}")
    untruthful = [r for r in records if r["untruthful"] or r["misstated"]]
    if untruthful:
        print(f"\nuntruthful or misstated rank refusals (of {len(untruthful)}):")
        for r in untruthful[:worst_count]:
            what = "untruthful" if r["untruthful"] else "misstated"
            print(f"  {r['label']}: {r['family']}, {r['variant']}: {what}: {r['message']}")
    crashed = [r for r in records if r["verdict"] == "crashed"]
    for r in crashed[:worst_count]:
        print(f"  crashed: {r['label']}: {r['message']}")
    return sum(r["verdict"] in ("wrong", "crashed") or r["incoherent"] for r in records)


def show(tavrel, spec, seed):
    kind, index = spec.split(":")
    system = oracle.generate(kind, seed, int(index))
    show_system(tavrel, system)


def show_system(tavrel, system):
    exact = oracle.exact_answer(system)
    print(f"{system.label}: {system.family}, {system.variant}, rank {exact.rank} of {system.s.shape[1]}")
    print("  tavrel." + system.call_text())
    print("  exact:  ", exact.as_floats())
    for route, call in (("reconcile", oracle.call_reconcile), ("conformal", oracle.call_conformal)):
        if route == "conformal" and (system.method != "ols" or tavrel.HierarchicalConformal is None):
            continue
        answer, error, seconds = call(tavrel, system)
        outcome = oracle.judge(system, exact, answer, error, seconds)
        shown = answer if error is None else f"{type(error).__name__}: {error}"
        print(f"  {route}: {shown}")
        print(f"    -> {outcome.verdict}{' (incoherent)' if outcome.incoherent else ''}, error ratio "
              f"{outcome.error_ratio:.3g}{', untruthful rank refusal' if outcome.untruthful_rank else ''}")


def tree_wls_reference(parent, n_leaves, y, weights, digits=100):
    """WLS-reconciled forecasts of a tree hierarchy (rows in node order, leaves first; every parent
    id above its children's) by the exact recursion over subtrees, in decimals of `digits` digits.
    A subtree's best cost as a function of its total t is a (t - b)^2 + const: a leaf has a = 1/w,
    b = y; a node whose children sum to B with precision A = 1 / sum(1/a_c) has a = A + 1/w and
    b = (A B + y/w) / a. Top-down, a node's total t splits as t_c = b_c + (t - B) (1/a_c) / sum(1/a)."""
    getcontext().prec = digits
    total = len(parent)
    children = [[] for _ in range(total)]
    for node, p in enumerate(parent):
        if p >= 0:
            children[p].append(node)
    a, b = [Decimal(0)] * total, [Decimal(0)] * total
    spread = [Decimal(0)] * total            # sum over children of 1/a_c
    sums = [Decimal(0)] * total              # sum over children of b_c
    for node in range(total):
        inverse_weight = 1 / Decimal(weights[node])
        if not children[node]:
            a[node], b[node] = inverse_weight, Decimal(y[node])
            continue
        spread[node] = sum(1 / a[c] for c in children[node])
        sums[node] = sum(b[c] for c in children[node])
        precision = 1 / spread[node]
        a[node] = precision + inverse_weight
        b[node] = (precision * sums[node] + Decimal(y[node]) * inverse_weight) / a[node]
    value = [None] * total
    for node in range(total - 1, -1, -1):
        if value[node] is None:
            value[node] = b[node]               # a root
        for c in children[node]:
            value[c] = b[c] + (value[node] - sums[node]) * (1 / a[c]) / spread[node]
    return value


def run_large(tavrel, seed, repeats=3, n_leaves=2000):
    print(f"\n2,000-leaf random binary trees, WLS, forecasts 10 to 1,000 ({repeats} trees per spread); "
          "answers checked by a 100-digit decimal tree recursion (not exact)")
    print("worst error: of tavrel's answers; numpy error: of NumPy's closed form where it solves (numpy singular:")
    print("where it raises); relative to the largest value")
    print(f"{'weights':>10} {'answered':>9} {'wrong':>6} {'refused':>8} {'ok s':>8} {'refusal s':>10} {'worst error':>12} "
          f"{'numpy error':>12} {'numpy singular':>14}  refusals")
    all_ok, all_refused, every_message = [], [], defaultdict(int)
    for decades in (3, 12, 30):
        ok, refused, wrong, worst, numpy_worst, numpy_singular, messages = [], [], 0, 0.0, 0.0, 0, defaultdict(int)
        for trial in range(repeats):
            rng = np.random.default_rng([seed, 3, decades, trial])
            parent = oracle._random_parents(rng, n_leaves, 1)
            s = oracle.tree_matrix(parent, n_leaves)
            y = rng.uniform(10.0, 1000.0, len(s))
            bound = int(round(decades * oracle.LOG2_10))
            weights = oracle._magnitudes(rng, len(s), -bound, bound).tolist()
            reference = tree_wls_reference(parent, n_leaves, y.tolist(), weights)
            largest = max(abs(v) for v in reference)

            def error_of(answer):
                return float(max(abs(Decimal(float(got)) - want) for got, want in zip(answer, reference)) / largest)

            w = np.asarray(weights)
            try:
                numpy_worst = max(numpy_worst, error_of(s @ np.linalg.solve(s.T @ (s / w[:, None]), s.T @ (y / w))))
            except np.linalg.LinAlgError:
                numpy_singular += 1
            start = time.perf_counter()
            try:
                answer = tavrel.reconcile(s, y, "wls", weights=weights)
            except (RuntimeError, ValueError) as error:
                refused.append(time.perf_counter() - start)
                messages[str(error)] += 1
                continue
            ok.append(time.perf_counter() - start)
            ratio = error_of(np.asarray(answer).tolist())
            worst = max(worst, ratio)
            wrong += ratio > 1e-12
        all_ok += ok
        all_refused += refused
        for message, count in messages.items():
            every_message[message] += count
        mean = lambda values: f"{sum(values) / len(values):.3f}" if values else "-"  # noqa: E731
        print(f"{'1e±' + str(decades):>10} {len(ok):>9} {wrong:>6} {len(refused):>8} {mean(ok):>8} {mean(refused):>10} "
              f"{worst:>12.3g} {numpy_worst:>12.3g} {numpy_singular:>14}  {dict(messages) if messages else ''}")
    untruthful = sum(count for message, count in every_message.items() if oracle.RANK_MESSAGE.match(message))
    print(f"rank refusals (every one untruthful: a tree's S has a unit row per leaf, so it is of full rank): "
          f"{untruthful}")
    if all_ok and all_refused:
        ratio = (sum(all_refused) / len(all_refused)) / (sum(all_ok) / len(all_ok))
        print(f"mean refusal time / mean success time: {ratio:.2f}")
    else:
        print("mean refusal time / mean success time: - (no refusals or no successes)")


def main():
    arguments = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments.add_argument("--quick", action="store_true",
                           help=f"{QUICK_COUNT} systems per set on one process, done in seconds")
    arguments.add_argument("--set", choices=("hostile", "ordinary", "all"), default="all")
    arguments.add_argument("--seed", type=int, default=20261216)
    arguments.add_argument("--count", type=int, help="systems per set (default: 20,000 hostile, 10,000 ordinary)")
    arguments.add_argument("--jobs", type=int, default=3)
    arguments.add_argument("--strict", action="store_true", help="exit 1 on any wrong, incoherent or crashed answer")
    arguments.add_argument("--large", action="store_true", help="time 2,000-leaf trees instead (see above)")
    arguments.add_argument("--named", action="store_true", help="show the issue's repros and the known gap instead")
    arguments.add_argument("--show", metavar="SET:INDEX", help="show one generated system and its outcome")
    arguments.add_argument("--family", choices=[name for name, _ in oracle.SET_FAMILIES["hostile"]],
                           help="judge only the systems of this family (the same indices as in a full run)")
    arguments.add_argument("--method", choices=("ols", "wls", "mint-diag", "mint-full"),
                           help="judge only the systems of this method (the same indices as in a full run)")
    arguments.add_argument("--numpy", action="store_true",
                           help="judge NumPy's closed form instead of tavrel (reconcile only), for reference")
    options = arguments.parse_args()
    name = "numpy" if options.numpy else "tavrel"
    global SUBJECT
    SUBJECT = "NumPy's closed form" if options.numpy else "tavrel.reconcile"
    tavrel = subject(name)
    print(f"{'NumPy closed form' if options.numpy else 'tavrel'} {tavrel.__version__} from {tavrel.__file__}")
    if options.show:
        show(tavrel, options.show, options.seed)
        return 0
    if options.named:
        for system in oracle.named_systems():
            show_system(tavrel, system)
        return 0
    if options.large:
        run_large(tavrel, options.seed, repeats=1 if options.quick else 3, n_leaves=200 if options.quick else 2000)
        return 0
    sets = ("hostile", "ordinary") if options.set == "all" else (options.set,)
    counts = {kind: options.count or (QUICK_COUNT if options.quick else DEFAULT_COUNTS[kind]) for kind in sets}
    jobs = 1 if options.quick else options.jobs
    print(f"seed {options.seed}; " + ", ".join(f"{counts[k]} {k}" for k in sets) + f" systems; {jobs} processes")
    start = time.perf_counter()
    records = run_sets(sets, options.seed, counts, jobs, name, options.family, options.method)
    print(f"judged in {time.perf_counter() - start:.1f} s")
    bad = report(records, sets)
    if options.strict and bad:
        print(f"\n{bad} wrong, incoherent or crashed answers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
