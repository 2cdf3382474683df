"""tavrel.knn_graph against hnswlib, FAISS's IndexHNSWFlat and usearch, and against exact neighbours.

Unit-normalised float32 rows of eight kinds: "clustered" (a mixture of 200 Gaussian clusters),
"latent" (a 16-dimensional Gaussian latent mapped up by a random matrix, plus a little noise), both
like real embeddings, "gaussian" (isotropic, the hard case), and five with exact copies, as when a
record is stored twice: "copies10" and "copies30" (clustered rows of which 10% or 30% are replaced by
copies of other rows), "twice" (clustered rows, each stored twice in a row), "groups" (clustered rows
of which 10 x 100 are replaced by 10 groups of 100 copies each, groups larger than k) and "identical"
(every row the same). Every library starts from the same
float32 array, each in its own interpreter, and builds an HNSW index with the same parameters: inner
product, M = 16, 100 candidates while building, max(2k, 50) while searching, k + 1 hits per row, so
that a row which finds itself still has k others. hnswlib, FAISS and usearch run with one thread and
with all the processors this process may use; tavrel has no thread option and runs on one.

Two times per library: the whole job, from the float32 array to every row's neighbours (for the
peers: create the index, add the rows, query every row; for tavrel its call, which also builds its
Python edge list), and the algorithm alone (the peers' own add and query, with the empty index
already created; for tavrel the same call). The two nearly agree here because every library starts
from the same float32 array and building the index is the algorithm. Both are printed as tavrel's
time over the library's (below 1 means tavrel is faster), beside the library's peak memory above
what its interpreter held before. Recall@k of every library is measured against brute-force
neighbours of a sample of rows (self excluded): a neighbour found counts when it is at least as
similar as the k-th most similar other row, so a copy of the row counts as a true neighbour. "self
miss" is the share of all rows whose search does not return the row itself (tavrel's such rows get
k + 1 edges; it indexes exact copies once and places a row's copies beside it); "short rows" counts
the rows that get fewer than min(k, n - 1) neighbours other than themselves.
Goal: on clustered and latent rows at 10^5 x 128, k = 10, recall@10 >= 0.98, tavrel's time not
above single-threaded hnswlib's and a self miss below 0.1%; on the five kinds with copies at that
size, recall@10 >= 0.98 and no short rows (a member of a group larger than k counts a neighbour outside
its group as a miss, since all its copies are more similar).

    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py            # short run: 10^4 rows x 32, 128, k 10
    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py --quick    # seconds: 2,000 rows x 32, k 10
    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py --goal     # the goal's configurations
    PYTHONPATH=build/<dir>/tavrel python3 bench/knn_graph.py --full     # 10^4, 10^5 x 32, 128, 384 x k 10, 30
"""
import numpy as np

import harness

KINDS = ("clustered", "latent", "gaussian", "copies10", "copies30", "twice", "groups", "identical")
SAMPLE = 1000
SEED = 20261215
M = 16
EF_CONSTRUCTION = 100
GOAL = {"rows": 10**5, "dim": 128, "k": 10, "kinds": ("clustered", "latent"), "recall": 0.98,
        "self miss %": 0.1, "copied kinds": ("copies10", "copies30", "twice", "groups", "identical")}


def search_ef(k):
    return max(2 * k, 50)


def unit(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def make_rows(kind, n, dim, rng):
    if kind in ("copies10", "copies30"):
        x = make_rows("clustered", n, dim, rng)
        copies = rng.choice(n, n * int(kind[-2:]) // 100, replace=False)
        x[copies] = x[rng.choice(np.setdiff1d(np.arange(n), copies), len(copies))]
        return x
    if kind == "groups":
        x = make_rows("clustered", n, dim, rng)
        copies = rng.choice(n, min(n, 1000), replace=False).reshape(-1, min(n, 1000) // 10 or 1)
        x[copies] = x[copies[:, :1]]
        return x
    if kind == "identical":
        return np.repeat(make_rows("clustered", 1, dim, rng), n, axis=0)
    if kind == "twice":
        return np.repeat(make_rows("clustered", (n + 1) // 2, dim, rng), 2, axis=0)[:n]
    if kind == "clustered":
        centres = rng.standard_normal((200, dim))
        labels = rng.integers(0, len(centres), size=n)
        return unit(centres[labels] + 0.5 * rng.standard_normal((n, dim)))
    if kind == "latent":
        latent = rng.standard_normal((n, 16))
        mapping = rng.standard_normal((16, dim))
        return unit(latent @ mapping + 0.1 * rng.standard_normal((n, dim)))
    return unit(rng.standard_normal((n, dim)))


def knn_inputs(kind, n, dim, k):
    rng = np.random.default_rng(SEED)
    x = make_rows(kind, n, dim, rng)
    sample = rng.choice(n, size=min(SAMPLE, n), replace=False)
    if kind == "groups":
        # Half the sample from the groups' rows, which random rows would hardly reach.
        _, inverse, counts = np.unique(x, axis=0, return_inverse=True, return_counts=True)
        copied = np.flatnonzero(counts[inverse.ravel()] > 1)
        others = np.setdiff1d(sample, copied)[:len(sample) // 2]
        sample = np.concatenate((others, rng.choice(copied, min(len(copied), len(sample) - len(others)), replace=False)))
    return {"x": x, "sample": sample, "k": k}


def kth_similarities(x, sample, k, chunk=100):
    """Each sampled row's k-th largest similarity to another row, by brute force in float64 (a few
    sampled rows at a time)."""
    found = []
    x64 = x.astype(np.float64)
    for start in range(0, len(sample), chunk):
        rows = sample[start:start + chunk]
        sims = x64[rows] @ x64.T
        sims[np.arange(len(rows)), rows] = -np.inf
        found.append(-np.partition(-sims, k - 1, axis=1)[:, k - 1])
    return np.concatenate(found)


def recall(found, x, sample, kth):
    """Share of the sampled rows' first k neighbours (-1 for none) at least as similar as their k-th
    true neighbour; float32 rounding of the libraries' dot products is allowed for."""
    sims = np.einsum("ij,ikj->ik", x[sample].astype(np.float64), x[np.maximum(found, 0)].astype(np.float64))
    return float(np.mean((found >= 0) & (sims >= kth[:, None] - 1e-6)))


# Builders: build(inputs, **options) -> what the library's run needs. The peers' empty index is made
# here; the shared inputs ride along so that run knows k and output knows the sampled rows.

def tavrel_input(inputs, **_):
    return inputs


def hnswlib_index(inputs, threads=1, **_):
    import hnswlib

    x = inputs["x"]
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    index.init_index(max_elements=len(x), M=M, ef_construction=EF_CONSTRUCTION)
    index.set_num_threads(threads)
    return index, inputs


def faiss_index(inputs, threads=1, **_):
    import faiss

    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(inputs["x"].shape[1], M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    return index, inputs


def usearch_index(inputs, **_):
    from usearch.index import Index

    index = Index(ndim=inputs["x"].shape[1], metric="ip", dtype="f32", connectivity=M,
                  expansion_add=EF_CONSTRUCTION, expansion_search=search_ef(inputs["k"]))
    return index, inputs


# Runs: the library's own calls, from the float32 array to every row's neighbours.

def run_tavrel(inputs, **_):
    import tavrel

    return tavrel.knn_graph(inputs["x"], k=inputs["k"]), inputs


def run_hnswlib(built, threads=1, **_):
    index, inputs = built
    x, k = inputs["x"], inputs["k"]
    index.add_items(x, np.arange(len(x)), num_threads=threads)
    index.set_ef(search_ef(k))
    labels, _ = index.knn_query(x, k=k + 1, num_threads=threads)
    return labels, inputs


def run_faiss(built, **_):
    index, inputs = built
    x, k = inputs["x"], inputs["k"]
    index.add(x)
    index.hnsw.efSearch = search_ef(k)
    _, labels = index.search(x, k + 1)
    return labels, inputs


def run_usearch(built, threads=1, **_):
    index, inputs = built
    x, k = inputs["x"], inputs["k"]
    index.add(np.arange(len(x)), x, threads=threads)
    return index.search(x, k + 1, threads=threads).keys, inputs


# Outputs (untimed): the sampled rows' first k neighbours other than themselves (-1 where fewer were
# found) and the number of rows whose search missed the row itself.

def tavrel_output(result, **_):
    edges, inputs = result
    n, k, sample = len(inputs["x"]), inputs["k"], inputs["sample"]
    sources = np.fromiter((edge[0] for edge in edges), np.int64, len(edges))
    targets = np.fromiter((edge[1] for edge in edges), np.int64, len(edges))
    by_source = targets[np.argsort(sources, kind="stable")]  # each row's edges keep their order
    degree = np.bincount(sources, minlength=n)
    starts = np.concatenate(([0], np.cumsum(degree)))
    neighbours = np.full((len(sample), k), -1, dtype=np.int64)
    for position, row in enumerate(sample):
        found = by_source[starts[row]:starts[row + 1]][:k]
        neighbours[position, :len(found)] = found
    # A row that found itself keeps at most min(k, n - 1) edges; one that did not gets one more.
    return {"neighbours": neighbours, "self_miss": int(np.sum(degree > min(k, n - 1))),
            "short": int(np.sum(degree < min(k, n - 1)))}


def hits_output(result, **_):
    labels, inputs = result
    labels = np.asarray(labels)
    n, k, sample = len(labels), inputs["k"], inputs["sample"]
    # FAISS marks a missing hit with -1, usearch with an id past the last row.
    valid = (labels < n) & (labels >= 0) if labels.dtype.kind == "i" else labels < n
    labels = np.where(valid, labels.astype(np.int64), -1)
    self_found = (labels == np.arange(n)[:, None]).any(axis=1)
    others = np.sum(labels >= 0, axis=1) - self_found
    neighbours = np.full((len(sample), k), -1, dtype=np.int64)
    for position, row in enumerate(sample):
        found = [j for j in labels[row].tolist() if j != row and j >= 0][:k]
        neighbours[position, :len(found)] = found
    return {"neighbours": neighbours, "self_miss": int(np.sum(~self_found)),
            "short": int(np.sum(others < min(k, n - 1)))}


def peer_jobs(label, module, build, run):
    """A peer's job with one thread and, where there are several, with all of them."""
    counts = [1] + ([harness.all_threads()] if harness.all_threads() > 1 else [])
    return [harness.Job(f"{label}, {count} thread{'s' if count > 1 else ''}", module, build, run, "hits_output",
                        {"threads": count}, count) for count in counts]


JOBS = [
    harness.Job("tavrel", "tavrel", "tavrel_input", "run_tavrel", "tavrel_output"),
    *peer_jobs("hnswlib", "hnswlib", "hnswlib_index", "run_hnswlib"),
    *peer_jobs("faiss HNSWFlat", "faiss", "faiss_index", "run_faiss"),
    *peer_jobs("usearch", "usearch.index", "usearch_index", "run_usearch"),
]
HNSWLIB = "hnswlib, 1 thread"


def grid(options):
    if options.full:
        return [(kind, n, dim, k) for n in (10**4, 10**5) for dim in (32, 128, 384) for k in (10, 30)
                for kind in KINDS]
    if options.goal:
        return [(kind, GOAL["rows"], GOAL["dim"], GOAL["k"]) for kind in KINDS]
    if options.quick:
        return [(kind, 2000, 32, 10) for kind in KINDS]
    return [(kind, 10**4, dim, 10) for dim in (32, 128) for kind in KINDS]


def repeats(options, n):
    return 1 if options.quick or n >= 10**5 else 3


def assess(rows, inputs):
    """Adds each row's recall@k against brute force, its self miss and its short rows, means over its
    repeats."""
    x, sample, k = inputs["x"], inputs["sample"], inputs["k"]
    kth = kth_similarities(x, sample, k)
    column = f"recall@{k}"
    for row in rows.values():
        if "results" not in row:
            continue
        row[column] = float(np.mean([recall(result["neighbours"], x, sample, kth) for result in row["results"]]))
        row["self miss %"] = float(np.mean([100.0 * result["self_miss"] / len(x) for result in row["results"]]))
        row["short rows"] = float(np.mean([result["short"] for result in row["results"]]))
    return column


def summary_line(kind, n, dim, k, rows, column):
    tavrel = rows.get("tavrel", {})
    whole, alone = harness.ratio(rows, HNSWLIB), harness.ratio(rows, HNSWLIB, "alone s")

    def number(value, form):
        return f"{value:{form}}" if value is not None else "n/a"

    hnswlib = rows.get(HNSWLIB, {})
    return (f"{kind:<10}{n:>8}{dim:>5}{k:>4}{number(tavrel.get(column), '.4f'):>10}"
            f"{number(tavrel.get('self miss %'), '.4f'):>12}{number(tavrel.get('short rows'), '.1f'):>7}"
            f"{number(hnswlib.get(column), '.4f'):>10}{number(hnswlib.get('short rows'), '.1f'):>7}"
            f"{number(whole, '.3f'):>9}{number(alone, '.3f'):>9}")


def judge_goal(results):
    """Prints whether tavrel meets the goal on the goal's configurations, where they ran."""
    judged = False

    def verdict(met):
        return "met" if met else "NOT met"

    for (kind, n, dim, k), (rows, column) in results.items():
        if (n, dim, k) != (GOAL["rows"], GOAL["dim"], GOAL["k"]):
            continue
        tavrel, time_ratio = rows.get("tavrel", {}), harness.ratio(rows, HNSWLIB)
        if kind in GOAL["copied kinds"]:
            judged = True
            if column not in tavrel:
                print(f"goal on {kind} rows: not judged, tavrel did not run")
                continue
            print(f"goal on {kind} rows at {n:,} x {dim}, k = {k}: {column} {tavrel[column]:.4f} "
                  f"({verdict(tavrel[column] >= GOAL['recall'])}: at least {GOAL['recall']}), short rows "
                  f"{tavrel['short rows']:.0f} ({verdict(tavrel['short rows'] == 0)}: none)")
            continue
        if kind not in GOAL["kinds"]:
            continue
        judged = True
        if column not in tavrel or time_ratio is None:
            print(f"goal on {kind} rows: not judged, tavrel or single-threaded hnswlib did not run")
            continue
        met = (tavrel[column] >= GOAL["recall"], time_ratio <= 1.0, tavrel["self miss %"] < GOAL["self miss %"])
        print(f"goal on {kind} rows at {n:,} x {dim}, k = {k}: {column} {tavrel[column]:.4f} "
              f"({verdict(met[0])}: at least {GOAL['recall']}), tavrel whole job / hnswlib "
              f"1 thread whole job = {time_ratio:.3f} ({verdict(met[1])}: at most 1), self miss "
              f"{tavrel['self miss %']:.4f}% ({verdict(met[2])}: below {GOAL['self miss %']}%)")
    if not judged:
        print("goal: not judged, its configurations (10^5 x 128, k = 10) are in --goal and --full")


def main():
    arguments = harness.parser(__doc__, "the short run of 10^4 rows x 32 and 128, k = 10, three repeats", always=False)
    sizes = arguments.add_mutually_exclusive_group()
    sizes.add_argument("--goal", action="store_true", help="10^5 x 128, k = 10, every kind of rows, one repeat")
    sizes.add_argument("--full", action="store_true",
                       help="the whole grid: 10^4 and 10^5 rows x 32, 128, 384 x k = 10, 30")
    options = arguments.parse_args()
    runner = harness.Runner(__file__)
    results = {}
    for kind, n, dim, k in grid(options):
        inputs = knn_inputs(kind, n, dim, k)
        rows = runner.measure(JOBS, inputs, repeats(options, n), n)
        column = assess(rows, inputs)
        harness.print_rows(f"{kind} rows, {n:,} x {dim}, k = {k}", rows, columns=(column, "self miss %", "short rows"))
        results[(kind, n, dim, k)] = (rows, column)

    print(f"\nsummary: tavrel against hnswlib with 1 thread (ratios are tavrel's time over hnswlib's)\n"
          f"{'kind':<10}{'rows':>8}{'dim':>5}{'k':>4}{'recall':>10}{'self miss %':>12}{'short':>7}"
          f"{'hnswlib':>10}{'short':>7}{'whole':>9}{'alone':>9}")
    for (kind, n, dim, k), (rows, column) in results.items():
        print(summary_line(kind, n, dim, k, rows, column))
    print()
    judge_goal(results)


if __name__ == "__main__":
    main()
