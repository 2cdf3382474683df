"""tavrel.leiden against leidenalg (ModularityVertexPartition), igraph's community_leiden and
NetworKit's ParallelLeiden.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same NumPy
arrays of sources and targets, and each runs in its own interpreter. Two times per library: the
whole job, which includes building its input from the arrays (tavrel's Python edge list, the
others' graphs), and the algorithm alone (its own call on that input). Both are printed as tavrel's
time over the library's (below 1 means tavrel is faster), beside the library's peak memory, the
modularity of its result (one shared function) relative to leidenalg's, and its NMI and ARI against
the planted partition. tavrel's Leiden works on one level (no aggregation), so its modularity is
expected a little below the multi-level peers. NetworKit runs with one thread and with all the
processors this process may use.
Goal: at 10^6 edges tavrel's whole job faster than igraph's, with modularity within 6% of leidenalg's.

Then real data: scikit-learn's digits, centred and scaled to unit rows, linked by tavrel.knn_graph
with k = 10, every library on the same weighted graph (leidenalg's RBConfigurationVertexPartition
where the resolution is not 1), at the resolutions 0.1, 0.25, 0.5, 1 and 2 (1 alone with --quick),
three runs each: communities, ARI and NMI against the digit classes, and modularity (at resolution
1, every edge at weight one, and with the similarity weights). Skipped with a note where
scikit-learn is missing.

    PYTHONPATH=build/<dir>/tavrel python3 bench/leiden.py [--quick]
"""
import random

import graphs

REPEATS = {"default": {10**4: 5, 10**5: 3, 10**6: 3},
           "leidenalg": {10**4: 3, 10**5: 1, 10**6: 1}}  # about 10 s per run at 10^6 edges


def run_tavrel(built, resolution=1.0, **_):
    import tavrel

    edges, n = built
    return tavrel.leiden(edges, n, resolution)


def run_igraph(graph, resolution=1.0, **_):
    return graph.community_leiden(objective_function="modularity", weights=graphs.igraph_weights(graph),
                                  resolution=resolution).membership  # its default 2 iterations


def run_leidenalg(graph, resolution=1.0, **_):
    import leidenalg

    seed = random.randrange(2**31)
    weights = graphs.igraph_weights(graph)
    if resolution == 1.0:
        partition = leidenalg.find_partition(graph, leidenalg.ModularityVertexPartition, weights=weights, seed=seed)
    else:
        partition = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights=weights,
                                             resolution_parameter=resolution, seed=seed)
    return partition.membership


def run_networkit(graph, resolution=1.0, **_):
    import networkit

    return networkit.community.ParallelLeiden(graph, gamma=resolution).run().getPartition().getVector()


def jobs(resolution=1.0):
    """Every library's Leiden, on the graph's weights where it has any."""
    options = {"resolution": resolution, "weighted": True}
    return [
        graphs.job("tavrel", "tavrel", "run_tavrel", **options),
        graphs.job("igraph", "igraph", "run_igraph", **options),
        graphs.job("leidenalg", "leidenalg", "run_leidenalg", **options),
        *graphs.networkit_jobs("networkit ParallelLeiden", "run_networkit", **options),
    ]


def main():
    planted_jobs = jobs()
    options = graphs.options(__doc__, planted_jobs)
    rows, n_edges = graphs.run(__file__, options, planted_jobs, REPEATS, reference="leidenalg")
    graphs.print_goal(rows, n_edges, strictly_faster=True, quality=("leidenalg", 0.94))
    graphs.run_digits(__file__, options, jobs, reference="leidenalg")


if __name__ == "__main__":
    main()
