"""The community benchmarks' shared part: planted graphs and a real kNN graph as NumPy arrays, each
library's own graph built from them, and the drivers that measure them and print their tables.

Every library starts from the same arrays (sources, targets, the node count, and weights for the
kNN graph): tavrel from a Python list of (source, target, weight) tuples made from them, igraph,
networkx and NetworKit from their own graph objects. The whole job counts that building; the
algorithm alone is each library's own call.
"""
import random

import numpy as np

import harness
from common import ari, modularity, nmi, planted_partition

SIZES = (10**4, 10**5, 10**6)
QUICK_SIZES = (10**3, 10**4)
MIXING = 0.4  # hard enough that the detectors differ in NMI, easy enough that they find the plant
DIGITS_K = 10
DIGITS_RESOLUTIONS = (0.1, 0.25, 0.5, 1.0, 2.0)


def graph_inputs(n_edges):
    n, planted, sources, targets = planted_partition(n_edges, mixing=MIXING)
    return {"sources": sources, "targets": targets, "n_nodes": n, "planted": planted}


def digits_inputs():
    """scikit-learn's digits (1,797 rows of 64 pixels), centred, each row scaled to unit length, as
    tavrel's knn_graph links them with k = 10: every linked pair once (two rows that find each other
    give two equal edges, one of them kept), which is the graph tavrel's detectors read from that edge
    list, with its similarity weights. Returns (inputs, None), or (None, why) when scikit-learn or
    tavrel cannot be imported."""
    for module, package in (("sklearn", "scikit-learn"), ("tavrel", "tavrel")):
        if not harness.installed(module):
            return None, f"{package} is not installed"
    from sklearn.datasets import load_digits
    import tavrel

    rows, digits = load_digits(return_X_y=True)
    rows = rows - rows.mean(axis=0)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    edges = tavrel.knn_graph(rows.astype(np.float32), k=DIGITS_K)
    n = len(rows)
    sources, targets, weights = (np.array(column) for column in zip(*edges))
    low, high = np.minimum(sources, targets), np.maximum(sources, targets)
    _, first = np.unique(low * n + high, return_index=True)
    return {"sources": low[first], "targets": high[first], "weights": weights[first], "n_nodes": n,
            "planted": digits}, None


# Builders: build(inputs, **options) -> the library's own input. With weighted=True a graph gets the
# inputs' weights, where they have any; tavrel always gets them (its Louvain does not read them).

def tavrel_edges(inputs, **_):
    weights = inputs.get("weights", np.ones(len(inputs["sources"])))
    edges = list(zip(inputs["sources"].tolist(), inputs["targets"].tolist(), weights.tolist()))
    return edges, inputs["n_nodes"]


def _weights(inputs, weighted):
    return inputs["weights"] if weighted and "weights" in inputs else None


def igraph_graph(inputs, weighted=False, **_):
    import igraph

    random.seed(1)  # igraph draws from Python's generator
    graph = igraph.Graph(n=inputs["n_nodes"], edges=np.column_stack((inputs["sources"], inputs["targets"])))
    weights = _weights(inputs, weighted)
    if weights is not None:
        graph.es["weight"] = weights.tolist()
    return graph


def networkx_graph(inputs, weighted=False, **_):
    import networkx

    graph = networkx.Graph()
    graph.add_nodes_from(range(inputs["n_nodes"]))
    weights = _weights(inputs, weighted)
    if weights is None:
        graph.add_edges_from(zip(inputs["sources"].tolist(), inputs["targets"].tolist()))
    else:
        graph.add_weighted_edges_from(zip(inputs["sources"].tolist(), inputs["targets"].tolist(), weights.tolist()))
    return graph


def networkit_graph(inputs, threads=1, weighted=False, **_):
    import networkit

    networkit.setNumberOfThreads(threads)
    weights = _weights(inputs, weighted)
    graph = networkit.Graph(inputs["n_nodes"], weighted=weights is not None)
    ends = (inputs["sources"].astype(np.uint64), inputs["targets"].astype(np.uint64))
    graph.addEdges((weights, ends) if weights is not None else ends)
    return graph


def igraph_weights(graph):
    """The name of the graph's weight attribute for igraph's calls, None when it has none."""
    return "weight" if "weight" in graph.es.attributes() else None


def labels(result, **_):
    """The untimed output of every community job: one label per node."""
    return {"labels": np.asarray(result, dtype=np.int64)}


def labels_from_sets(communities, n_nodes):
    """A label array from a list of node sets (as networkx returns them)."""
    result = np.full(n_nodes, -1, dtype=np.int64)
    for c, nodes in enumerate(communities):
        result[list(nodes)] = c
    if (result < 0).any():
        raise ValueError("the communities do not cover every node")
    return result


BUILDERS = {"tavrel": "graphs:tavrel_edges", "igraph": "graphs:igraph_graph", "leidenalg": "graphs:igraph_graph",
            "networkx": "graphs:networkx_graph", "networkit": "graphs:networkit_graph"}


def job(label, library, run, threads=1, limit_seconds=None, resolution=1.0, weighted=False):
    """A community job: the library's own input built from the shared arrays (with their weights when
    `weighted`), then the script's `run`, which gets `resolution` among its options."""
    options = {"resolution": resolution, "weighted": weighted}
    if library == "networkit":
        options["threads"] = threads
    return harness.Job(label, library, BUILDERS[library], run, "graphs:labels", options, threads, limit_seconds)


def networkit_jobs(label, run, **options):
    """NetworKit's job `run` with one thread and, where there are several, with all of them."""
    jobs = [job(f"{label}, 1 thread", "networkit", run, **options)]
    if harness.all_threads() > 1:
        jobs.append(job(f"{label}, {harness.all_threads()} threads", "networkit", run, harness.all_threads(),
                        **options))
    return jobs


def assess(rows, inputs, reference):
    """Adds each row's partition quality, means over its repeats: modularity (and the least of it),
    modularity relative to the `reference` row's, NMI and ARI against the planted partition (the
    digit classes for the kNN graph), and the number of communities (their range over the repeats).
    Modularity counts every edge at weight one; for a graph with weights, "weighted Q" counts them.
    Returns the names of the columns to print."""
    sources, targets, n, planted = inputs["sources"], inputs["targets"], inputs["n_nodes"], inputs["planted"]
    weighted = "weights" in inputs
    for row in rows.values():
        if "results" not in row:
            continue
        partitions = [result["labels"] for result in row["results"]]
        qualities = [modularity(sources, targets, partition, n) for partition in partitions]
        row["modularity"] = float(np.mean(qualities))
        row["min modularity"] = min(qualities)
        if weighted:
            row["weighted Q"] = float(np.mean([modularity(sources, targets, partition, n, weights=inputs["weights"])
                                               for partition in partitions]))
        row["NMI"] = float(np.mean([nmi(planted, partition) for partition in partitions]))
        row["ARI"] = float(np.mean([ari(planted, partition) for partition in partitions]))
        counts = [len(np.unique(partition)) for partition in partitions]
        row["communities"] = f"{min(counts)}" if min(counts) == max(counts) else f"{min(counts)}-{max(counts)}"
    base = rows.get(reference, {}).get("modularity")
    column = f"Q / {reference} Q"
    for row in rows.values():
        if "modularity" in row and base:
            row[column] = row["modularity"] / base
    return ("modularity", "min modularity", column, *(("weighted Q",) if weighted else ()), "NMI", "ARI",
            "communities")


def options(doc, jobs):
    """The script's command line: --quick, and --always where a job has a time limit."""
    limited = any(job.limit_seconds is not None for job in jobs)
    return harness.parser(doc, "10^4, 10^5 and 10^6 edges", always=limited).parse_args()


def run(script, options, jobs, repeats, reference):
    """Measures `jobs` on every planted graph of the chosen sizes and prints a table per size.

    `repeats` maps a size to its number of runs; a job whose label is in it as a key of its own gets
    its own mapping. Returns the rows of the largest size and that size."""
    runner = harness.Runner(script, always=getattr(options, "always", False))
    sizes = QUICK_SIZES if options.quick else SIZES
    rows = {}
    for n_edges in sizes:
        inputs = graph_inputs(n_edges)
        count = (lambda job: 1) if options.quick else (
            lambda job: repeats.get(job.label, repeats["default"])[n_edges])
        rows = runner.measure(jobs, inputs, count, n_edges)
        columns = assess(rows, inputs, reference)
        planted_q = modularity(inputs["sources"], inputs["targets"], inputs["planted"], inputs["n_nodes"])
        harness.print_rows(f"{n_edges:,} edges, {inputs['n_nodes']:,} nodes, planted modularity {planted_q:.4f}",
                           rows, columns=columns)
    return rows, sizes[-1]


def run_digits(script, options, jobs_at, reference, repeats=3):
    """Measures the jobs that `jobs_at(resolution)` gives on the digits kNN graph, at each resolution
    (1.0 alone with --quick), and prints a table per resolution; `repeats` runs of each (one with
    --quick). Skipped with a note where scikit-learn or tavrel is missing."""
    inputs, missing = digits_inputs()
    if inputs is None:
        print(f"\ndigits kNN graph: skipped, {missing}")
        return
    runner = harness.Runner(script, always=True)  # a graph of about 10^4 edges: no baseline is slow
    for resolution in (1.0,) if options.quick else DIGITS_RESOLUTIONS:
        rows = runner.measure(jobs_at(resolution), inputs, 1 if options.quick else repeats, len(inputs["sources"]))
        columns = assess(rows, inputs, reference)
        harness.print_rows(f"digits kNN graph ({inputs['n_nodes']:,} rows, k = {DIGITS_K}, "
                           f"{len(inputs['sources']):,} edges), resolution {resolution}", rows, columns=columns)


def print_goal(rows, n_edges, strictly_faster, quality=None):
    """The goal line: tavrel's whole job against igraph's (below 1 when `strictly_faster`, else at
    most 1) and, with `quality` = (reference label, least ratio), tavrel's modularity against the
    reference's."""
    time_ratio = harness.ratio(rows, "igraph")
    q_ratio = rows.get("tavrel", {}).get(f"Q / {quality[0]} Q") if quality else None
    if time_ratio is None or (quality and q_ratio is None):
        print(f"\ngoal: not judged, {'igraph' if time_ratio is None else quality[0]} did not run")
        return
    met = time_ratio < 1.0 if strictly_faster else time_ratio <= 1.0
    line = (f"\ngoal at {n_edges:,} edges: tavrel whole job / igraph whole job = {time_ratio:.3f} "
            f"({'met' if met else 'NOT met'}: {'below' if strictly_faster else 'at most'} 1)")
    if quality:
        reference, least = quality
        line += (f", tavrel Q / {reference} Q = {q_ratio:.4f} "
                 f"({'met' if q_ratio >= least else 'NOT met'}: at least {least})")
    print(line)
