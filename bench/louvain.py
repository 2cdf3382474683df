"""tavrel.louvain against igraph's community_multilevel and networkx's louvain_communities.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same Python
list of (source, target, 1.0) tuples: igraph's and networkx's times include building their graph
from it, and their detection-only time is shown as well (tavrel's conversion and detection happen
in one call and are not timed apart). For each library: median seconds, the time as a
ratio to igraph's (below 1 means faster than igraph), modularity of the result (one shared function)
relative to igraph's, and NMI against the planted partition.
Goal: at 10^6 edges not slower than igraph, with modularity within 1% of igraph's.

networkx at 10^6 edges is skipped when its 10^5 run predicts more than about a minute; pass
--networkx-always to run it anyway.

    PYTHONPATH=build/<dir>/tavrel python3 bench/louvain.py [--networkx-always]
"""
import random
import sys
import time

import igraph
import networkx as nx

import tavrel
from common import (SlowBaseline, labels_from_sets, measure_detector, modularity, nmi, planted_partition,
                    print_table)

SIZES = (10**4, 10**5, 10**6)
MIXING = 0.4  # hard enough that the detectors differ in NMI, easy enough that they find the plant
REPEATS = {10**4: 5, 10**5: 3, 10**6: 3}
NETWORKX_LIMIT_SECONDS = 60.0


def run_tavrel(edges, n):
    return tavrel.louvain(edges, n), None


def run_igraph(edges, n):
    graph = igraph.Graph(n=n, edges=[(s, t) for s, t, _ in edges])
    built = time.perf_counter()
    labels = graph.community_multilevel().membership
    return labels, time.perf_counter() - built


def run_networkx(edges, n):
    graph = nx.Graph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from((s, t) for s, t, _ in edges)
    built = time.perf_counter()
    communities = nx.community.louvain_communities(graph, seed=random.randrange(2**31))
    detect = time.perf_counter() - built
    return labels_from_sets(communities, n), detect


def main():
    networkx = SlowBaseline(run_networkx, NETWORKX_LIMIT_SECONDS, "--networkx-always" in sys.argv[1:],
                            "--networkx-always")
    random.seed(1)  # igraph draws from Python's generator
    summary = []
    for n_edges in SIZES:
        edges, n, planted, sources, targets = planted_partition(n_edges, mixing=MIXING)
        graph = (sources, targets, planted)
        repeats = REPEATS[n_edges]
        rows = {
            "tavrel": measure_detector(run_tavrel, edges, n, repeats, graph),
            "igraph": measure_detector(run_igraph, edges, n, repeats, graph),
        }
        rows["networkx"] = networkx.measure(edges, n, graph, n_edges)
        q_igraph = rows["igraph"]["modularity"]
        for row in rows.values():
            if "modularity" in row:
                row["Q / igraph Q"] = row["modularity"] / q_igraph
        q_planted = modularity(sources, targets, planted, n)
        print_table(f"{n_edges:,} edges, {n:,} nodes, planted modularity {q_planted:.4f}, "
                    f"medians of {repeats} runs (networkx: 1)", rows, baseline="igraph")
        summary.append((n_edges, rows["tavrel"]["seconds"] / rows["igraph"]["seconds"],
                        rows["tavrel"]["Q / igraph Q"]))

    n_edges, time_ratio, q_ratio = summary[-1]
    print(f"\ngoal at {n_edges:,} edges: tavrel time / igraph time = {time_ratio:.3f} "
          f"({'met' if time_ratio <= 1.0 else 'NOT met'}: at most 1), "
          f"tavrel Q / igraph Q = {q_ratio:.4f} ({'met' if q_ratio >= 0.99 else 'NOT met'}: at least 0.99)")


if __name__ == "__main__":
    main()
