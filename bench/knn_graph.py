"""tavrel.knn_graph against hnswlib and against exact neighbours.

Unit-normalised float32 rows of three kinds: "clustered" (a mixture of 200 Gaussian clusters),
"latent" (a 16-dimensional Gaussian latent mapped up by a random matrix, plus a little noise), both
like real embeddings, and "gaussian" (isotropic, the hard case). hnswlib runs with space='ip', M=16,
ef_construction=100, set_ef(max(2k, 50)), one thread for both add and query, k + 1 hits per row.
tavrel's time is the whole call (conversion, index build, searches, the Python edge list);
hnswlib's is add_items plus knn_query. Recall@k of both is measured against brute-force neighbours of
a sample of rows (self excluded); "self miss" is the share of all rows whose search does not return
the row itself (tavrel's such rows get k + 1 edges). Ratios below 1 mean tavrel is faster.
Goal: on clustered and latent rows at 10^5 x 128, k = 10, recall@10 >= 0.98, time not above
hnswlib's and a self miss below 0.1%.

    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py           # short run: 10^4 rows
    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py --goal    # the goal's configurations
    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py --full    # 10^4, 10^5 x 32, 128, 384 x k 10, 30
"""
import argparse
import time

import hnswlib
import numpy as np

import tavrel

SAMPLE = 1000
SEED = 20261215


def unit(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def make_rows(kind, n, dim, rng):
    if kind == "clustered":
        centres = rng.standard_normal((200, dim))
        labels = rng.integers(0, len(centres), size=n)
        return unit(centres[labels] + 0.5 * rng.standard_normal((n, dim)))
    if kind == "latent":
        latent = rng.standard_normal((n, 16))
        mapping = rng.standard_normal((16, dim))
        return unit(latent @ mapping + 0.1 * rng.standard_normal((n, dim)))
    return unit(rng.standard_normal((n, dim)))


def exact_neighbours(x, sample, k):
    sims = x[sample] @ x.T
    sims[np.arange(len(sample)), sample] = -np.inf
    return np.argpartition(-sims, k, axis=1)[:, :k]


def recall(found, exact):
    return float(np.mean([len(set(f) & set(e)) / len(e) for f, e in zip(found, exact)]))


def run_tavrel(x, k, sample):
    start = time.perf_counter()
    edges = tavrel.knn_graph(x, k=k)
    seconds = time.perf_counter() - start
    wanted = {int(i): [] for i in sample}
    degree = np.zeros(len(x), dtype=np.int64)
    for s, t, _ in edges:
        degree[s] += 1
        row = wanted.get(s)
        if row is not None:
            row.append(t)
    # A row that found itself keeps at most k_eff edges; one that did not gets k_eff + 1.
    self_miss = float(np.mean(degree > min(k, len(x) - 1)))
    return seconds, [wanted[int(i)][:k] for i in sample], self_miss


def run_hnswlib(x, k, sample):
    start = time.perf_counter()
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    index.init_index(max_elements=len(x), M=16, ef_construction=100)
    index.set_num_threads(1)
    index.add_items(x, np.arange(len(x)), num_threads=1)
    index.set_ef(max(2 * k, 50))
    labels, _ = index.knn_query(x, k=k + 1, num_threads=1)
    seconds = time.perf_counter() - start
    found = [[int(j) for j in labels[i] if j != i][:k] for i in sample]
    self_miss = float(np.mean(np.all(labels != np.arange(len(x))[:, None], axis=1)))
    return seconds, found, self_miss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the whole grid")
    parser.add_argument("--goal", action="store_true", help="10^5 x 128, k = 10, the three kinds of rows")
    args = parser.parse_args()
    if args.full:
        grid = [(kind, n, dim, k) for n in (10**4, 10**5) for dim in (32, 128, 384) for k in (10, 30)
                for kind in ("clustered", "latent", "gaussian")]
    elif args.goal:
        grid = [(kind, 10**5, 128, 10) for kind in ("clustered", "latent", "gaussian")]
    else:
        grid = [(kind, 10**4, dim, 10) for dim in (32, 128) for kind in ("clustered", "latent", "gaussian")]

    print(f"{'kind':<10}{'rows':>8}{'dim':>5}{'k':>4}{'tavrel s':>10}{'hnswlib s':>11}{'ratio':>8}"
          f"{'recall tavrel':>15}{'recall hnswlib':>16}{'self miss tavrel':>18}{'self miss hnswlib':>19}")
    for kind, n, dim, k in grid:
        rng = np.random.default_rng(SEED)
        x = make_rows(kind, n, dim, rng)
        sample = rng.choice(n, size=min(SAMPLE, n), replace=False)
        exact = exact_neighbours(x, sample, k)
        t_seconds, t_found, t_miss = run_tavrel(x, k, sample)
        h_seconds, h_found, h_miss = run_hnswlib(x, k, sample)
        print(f"{kind:<10}{n:>8}{dim:>5}{k:>4}{t_seconds:>10.3f}{h_seconds:>11.3f}{t_seconds / h_seconds:>8.3f}"
              f"{recall(t_found, exact):>15.4f}{recall(h_found, exact):>16.4f}"
              f"{t_miss:>18.5f}{h_miss:>19.5f}", flush=True)


if __name__ == "__main__":
    main()
