"""What a user's own route from rows to communities gives on real data: the figures the README's
guide quotes about edge lists and rows. Partition quality only; nothing is timed.

1. scikit-learn's digits, each pixel column centred and each row scaled to unit length, linked by
   tavrel.knn_graph(rows, k=10), as the README's opening example does. Louvain and Leiden run on
   the edge list as knn_graph returns it, and on the same list de-duplicated by the README's one line
   (each pair once, smaller id first, in the order of the pairs), which is the graph of the README's
   table of detectors. Both lists give Louvain and Leiden the same pairs (of a pair listed both ways
   they count the listing with the smaller id first), so the two differ in the order of the edges
   alone. Then the list as knn_graph returns it, in 20 random orders (3 with --quick).
2. scikit-learn's wine and breast_cancer, whose feature columns have scales thousands of times
   apart: their raw rows, the rows scaled to unit length, and the columns standardised before the
   rows are scaled, each through knn_graph(rows, k=10) and Louvain.
Every knn_graph call draws its own random index levels, so each figure is given over several
draws (5, or 2 with --quick): one value where they agree, else their range. ARI and NMI are
against the known classes, by the benchmarks' shared functions. Skipped with a note where
scikit-learn is missing.

    PYTHONPATH=build/<dir>/tavrel python3 bench/routes.py [--quick]
"""
import numpy as np

import harness
from common import ari, nmi

K = 10
DRAWS, QUICK_DRAWS = 5, 2
ORDERS, QUICK_ORDERS = 20, 3


def deduplicated(edges):
    """The README's line: every pair once, smaller id first, sorted by pair."""
    return [(s, t, w) for (s, t), w in sorted({(min(s, t), max(s, t)): w for s, t, w in edges}.items())]


def unit_rows(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def spread(values, digits=3):
    """One value, or the range of several."""
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if round(low, digits) == round(high, digits) else f"{low:.{digits}f}-{high:.{digits}f}"


def scores(truth, partitions):
    """Communities, ARI and NMI of several partitions, each as one value or a range."""
    counts = [int(np.max(p)) + 1 for p in partitions]
    return (spread(counts, 0), spread([ari(truth, p) for p in partitions]),
            spread([nmi(truth, p) for p in partitions]))


def print_table(title, rows):
    print(f"\n{title}\n{'route':<66}{'communities':>12}{'ARI':>14}{'NMI':>14}")
    for label, (communities, ari_text, nmi_text) in rows:
        print(f"{label:<66}{communities:>12}{ari_text:>14}{nmi_text:>14}")


def digits_routes(draws, orders):
    import tavrel
    from sklearn.datasets import load_digits

    rows, truth = load_digits(return_X_y=True)
    rows = unit_rows(rows - rows.mean(axis=0)).astype(np.float32)
    n = len(rows)
    lists = [tavrel.knn_graph(rows, k=K) for _ in range(draws)]
    table = []
    for name, detector in (("tavrel.louvain", tavrel.louvain), ("tavrel.leiden", tavrel.leiden)):
        table.append((f"{name}(knn_graph(rows, k={K}), n)",
                      scores(truth, [detector(edges, n) for edges in lists])))
        table.append((f"{name}(deduplicated(knn_graph(rows, k={K})), n)",
                      scores(truth, [detector(deduplicated(edges), n) for edges in lists])))
    rng = np.random.default_rng(2026)
    edges = lists[0]
    for name, detector in (("tavrel.louvain", tavrel.louvain), ("tavrel.leiden", tavrel.leiden)):
        shuffled = [detector([edges[i] for i in rng.permutation(len(edges))], n) for _ in range(orders)]
        table.append((f"{name}, the list in {orders} random orders", scores(truth, shuffled)))
    pairs = len(deduplicated(edges))
    print_table(f"digits ({n:,} rows), centred and unit rows, k = {K}: {len(edges):,} edges, {pairs:,} distinct "
                f"pairs; {draws} knn_graph draws", table)


def unnormalised_rows(draws):
    import tavrel
    from sklearn.datasets import load_breast_cancer, load_wine

    for name, loader in (("wine", load_wine), ("breast_cancer", load_breast_cancer)):
        features, truth = loader(return_X_y=True)
        versions = (("raw rows", features), ("rows scaled to unit length", unit_rows(features)),
                    ("columns standardised, then unit rows",
                     unit_rows((features - features.mean(axis=0)) / features.std(axis=0))))
        table = []
        for label, rows in versions:
            rows = rows.astype(np.float32)
            partitions = [tavrel.louvain(tavrel.knn_graph(rows, k=K), len(rows)) for _ in range(draws)]
            table.append((f"tavrel.louvain(knn_graph({label}))", scores(truth, partitions)))
        print_table(f"{name} ({features.shape[0]:,} rows x {features.shape[1]} columns), k = {K}; {draws} draws",
                    table)


def main():
    options = harness.parser(__doc__, f"{DRAWS} draws and {ORDERS} orders", quick_repeats="fewer draws",
                             always=False).parse_args()
    for module, package in (("sklearn", "scikit-learn"), ("tavrel", "tavrel")):
        if not harness.installed(module):
            print(f"tavrel routes: skipped, {package} is not installed (pip install '.[bench]' installs it)")
            return
    draws = QUICK_DRAWS if options.quick else DRAWS
    digits_routes(draws, QUICK_ORDERS if options.quick else ORDERS)
    unnormalised_rows(draws)


if __name__ == "__main__":
    main()
