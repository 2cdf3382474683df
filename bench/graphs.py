"""The community benchmarks' shared part: planted graphs as NumPy arrays, each library's own graph
built from them, and the driver that measures every size and prints its table.

Every library starts from the same arrays (sources, targets, the node count): tavrel from a Python
list of (source, target, 1.0) tuples made from them, igraph, networkx and NetworKit from their own
graph objects. The whole job counts that building; the algorithm alone is each library's own call.
"""
import random

import numpy as np

import harness
from common import modularity, nmi, planted_partition

SIZES = (10**4, 10**5, 10**6)
QUICK_SIZES = (10**3, 10**4)
MIXING = 0.4  # hard enough that the detectors differ in NMI, easy enough that they find the plant


def graph_inputs(n_edges):
    n, planted, sources, targets = planted_partition(n_edges, mixing=MIXING)
    return {"sources": sources, "targets": targets, "n_nodes": n, "planted": planted}


# Builders: build(inputs, **options) -> the library's own input.

def tavrel_edges(inputs, **_):
    weights = np.ones(len(inputs["sources"]))
    edges = list(zip(inputs["sources"].tolist(), inputs["targets"].tolist(), weights.tolist()))
    return edges, inputs["n_nodes"]


def igraph_graph(inputs, **_):
    import igraph

    random.seed(1)  # igraph draws from Python's generator
    return igraph.Graph(n=inputs["n_nodes"], edges=np.column_stack((inputs["sources"], inputs["targets"])))


def networkx_graph(inputs, **_):
    import networkx

    graph = networkx.Graph()
    graph.add_nodes_from(range(inputs["n_nodes"]))
    graph.add_edges_from(zip(inputs["sources"].tolist(), inputs["targets"].tolist()))
    return graph


def networkit_graph(inputs, threads=1, **_):
    import networkit

    networkit.setNumberOfThreads(threads)
    graph = networkit.Graph(inputs["n_nodes"])
    graph.addEdges((inputs["sources"].astype(np.uint64), inputs["targets"].astype(np.uint64)))
    return graph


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


def job(label, library, run, threads=1, limit_seconds=None):
    """A community job: the library's own input built from the shared arrays, then the script's `run`."""
    options = {"threads": threads} if library == "networkit" else {}
    return harness.Job(label, library, BUILDERS[library], run, "graphs:labels", options, threads, limit_seconds)


def networkit_jobs(label, run):
    """NetworKit's job `run` with one thread and, where there are several, with all of them."""
    jobs = [job(f"{label}, 1 thread", "networkit", run)]
    if harness.all_threads() > 1:
        jobs.append(job(f"{label}, {harness.all_threads()} threads", "networkit", run, harness.all_threads()))
    return jobs


def assess(rows, inputs, reference):
    """Adds each row's partition quality, means over its repeats: modularity (and the least of it),
    modularity relative to the `reference` row's, NMI against the planted partition, and the number
    of communities."""
    sources, targets, n, planted = inputs["sources"], inputs["targets"], inputs["n_nodes"], inputs["planted"]
    for row in rows.values():
        if "results" not in row:
            continue
        partitions = [result["labels"] for result in row["results"]]
        qualities = [modularity(sources, targets, partition, n) for partition in partitions]
        row["modularity"] = float(np.mean(qualities))
        row["min modularity"] = min(qualities)
        row["NMI"] = float(np.mean([nmi(planted, partition) for partition in partitions]))
        row["communities"] = round(float(np.mean([len(np.unique(partition)) for partition in partitions])))
    base = rows.get(reference, {}).get("modularity")
    column = f"Q / {reference} Q"
    for row in rows.values():
        if "modularity" in row and base:
            row[column] = row["modularity"] / base
    return column


def run(script, doc, jobs, repeats, reference):
    """Measures `jobs` on every planted graph of the chosen sizes and prints a table per size.

    `repeats` maps a size to its number of runs; a job whose label is in it as a key of its own gets
    its own mapping. Returns the rows of the largest size and that size."""
    limited = any(job.limit_seconds is not None for job in jobs)
    options = harness.parser(doc, "10^4, 10^5 and 10^6 edges", always=limited).parse_args()
    runner = harness.Runner(script, always=limited and options.always)
    sizes = QUICK_SIZES if options.quick else SIZES
    rows = {}
    for n_edges in sizes:
        inputs = graph_inputs(n_edges)
        count = (lambda job: 1) if options.quick else (
            lambda job: repeats.get(job.label, repeats["default"])[n_edges])
        rows = runner.measure(jobs, inputs, count, n_edges)
        quality = assess(rows, inputs, reference)
        planted_q = modularity(inputs["sources"], inputs["targets"], inputs["planted"], inputs["n_nodes"])
        harness.print_rows(f"{n_edges:,} edges, {inputs['n_nodes']:,} nodes, planted modularity {planted_q:.4f}",
                           rows, columns=("modularity", "min modularity", quality, "NMI", "communities"))
    return rows, sizes[-1]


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
