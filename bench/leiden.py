"""tavrel.leiden against leidenalg (ModularityVertexPartition) and igraph's community_leiden.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same Python
list of (source, target, 1.0) tuples: igraph's and leidenalg's times include building their graph from
it, and their detection-only time is shown as well. For each library: median seconds, the time as a
ratio to igraph's (below 1 means faster), modularity of the result (one shared function) relative to
leidenalg's, and NMI against the planted partition. tavrel's Leiden works on one level (no
aggregation), so its modularity is expected a little below the multi-level peers.
Goal: at 10^6 edges faster than igraph, with modularity within 6% of leidenalg's.

    PYTHONPATH=build/<dir>/tavrel python3 bench/leiden.py
"""
import random
import time

import igraph
import leidenalg

import tavrel
from common import measure_detector, modularity, nmi, planted_partition, print_table

SIZES = (10**4, 10**5, 10**6)
MIXING = 0.4
REPEATS = {10**4: 5, 10**5: 3, 10**6: 3}
LEIDENALG_REPEATS = {10**4: 3, 10**5: 1, 10**6: 1}  # about 10 s per run at 10^6 edges


def run_tavrel(edges, n):
    return tavrel.leiden(edges, n), None


def run_igraph(edges, n):
    graph = igraph.Graph(n=n, edges=[(s, t) for s, t, _ in edges])
    built = time.perf_counter()
    labels = graph.community_leiden(objective_function="modularity").membership  # its default 2 iterations
    return labels, time.perf_counter() - built


def run_leidenalg(edges, n):
    graph = igraph.Graph(n=n, edges=[(s, t) for s, t, _ in edges])
    built = time.perf_counter()
    partition = leidenalg.find_partition(graph, leidenalg.ModularityVertexPartition,
                                         seed=random.randrange(2**31))
    return partition.membership, time.perf_counter() - built


def main():
    random.seed(1)  # igraph draws from Python's generator
    summary = []
    for n_edges in SIZES:
        edges, n, planted, sources, targets = planted_partition(n_edges, mixing=MIXING)
        graph = (sources, targets, planted)
        repeats = REPEATS[n_edges]
        rows = {
            "tavrel": measure_detector(run_tavrel, edges, n, repeats, graph),
            "igraph": measure_detector(run_igraph, edges, n, repeats, graph),
            "leidenalg": measure_detector(run_leidenalg, edges, n, LEIDENALG_REPEATS[n_edges], graph),
        }
        q_reference = rows["leidenalg"]["modularity"]
        for row in rows.values():
            row["Q / leidenalg Q"] = row["modularity"] / q_reference
        q_planted = modularity(sources, targets, planted, n)
        print_table(f"{n_edges:,} edges, {n:,} nodes, planted modularity {q_planted:.4f}, "
                    f"medians of {repeats} runs (leidenalg: {LEIDENALG_REPEATS[n_edges]})", rows,
                    baseline="igraph")
        summary.append((n_edges, rows["tavrel"]["seconds"] / rows["igraph"]["seconds"],
                        rows["tavrel"]["Q / leidenalg Q"]))

    n_edges, time_ratio, q_ratio = summary[-1]
    print(f"\ngoal at {n_edges:,} edges: tavrel time / igraph time = {time_ratio:.3f} "
          f"({'met' if time_ratio < 1.0 else 'NOT met'}: below 1), "
          f"tavrel Q / leidenalg Q = {q_ratio:.4f} ({'met' if q_ratio >= 0.94 else 'NOT met'}: at least 0.94)")


if __name__ == "__main__":
    main()
