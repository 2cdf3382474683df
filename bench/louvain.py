"""tavrel.louvain against igraph's community_multilevel, NetworKit's PLM and networkx's
louvain_communities.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same NumPy
arrays of sources and targets, and each runs in its own interpreter. Two times per library: the
whole job, which includes building its input from the arrays (tavrel's Python edge list, the
others' graphs), and the algorithm alone (its own call on that input; tavrel's conversion of the
list happens inside its call). Both are printed as tavrel's time over the library's (below 1 means
tavrel is faster), beside the library's peak memory above what its interpreter held before, the
modularity of its result (one shared function) relative to igraph's, and its NMI and ARI against
the planted partition. NetworKit's PLM (without refinement, which is Louvain) runs with one thread
and with all the processors this process may use.
Goal: at 10^6 edges tavrel's whole job not slower than igraph's, with modularity within 1% of it.

networkx at 10^6 edges is skipped when its 10^5 run predicts more than a minute (--always runs it).

Then real data: scikit-learn's digits, centred and scaled to unit rows, linked by tavrel.knn_graph
with k = 10, every library on the same graph with every edge at weight one (tavrel's Louvain does
not read weights), at the resolutions 0.1, 0.25, 0.5, 1 and 2 (1 alone with --quick), three runs
each: communities, ARI and NMI against the digit classes, and modularity (at resolution 1, every
edge at weight one, and with the similarity weights). Skipped with a note where scikit-learn is
missing.

    PYTHONPATH=build/<dir>/tavrel python3 bench/louvain.py [--quick] [--always]
"""
import random

import graphs

REPEATS = {"default": {10**4: 5, 10**5: 3, 10**6: 3}, "networkx": {10**4: 1, 10**5: 1, 10**6: 1}}


def run_tavrel(built, resolution=1.0, **_):
    import tavrel

    edges, n = built
    return tavrel.louvain(edges, n, resolution)


def run_igraph(graph, resolution=1.0, **_):
    return graph.community_multilevel(resolution=resolution).membership


def run_networkit(graph, resolution=1.0, **_):
    import networkit

    return networkit.community.PLM(graph, refine=False, gamma=resolution).run().getPartition().getVector()


def run_networkx(graph, resolution=1.0, **_):
    import networkx

    communities = networkx.community.louvain_communities(graph, weight=None, resolution=resolution,
                                                         seed=random.randrange(2**31))
    return graphs.labels_from_sets(communities, graph.number_of_nodes())


def jobs(resolution=1.0):
    """Every library's Louvain, each edge at weight one."""
    return [
        graphs.job("tavrel", "tavrel", "run_tavrel", resolution=resolution),
        graphs.job("igraph", "igraph", "run_igraph", resolution=resolution),
        *graphs.networkit_jobs("networkit PLM", "run_networkit", resolution=resolution),
        graphs.job("networkx", "networkx", "run_networkx", limit_seconds=60.0, resolution=resolution),
    ]


def main():
    planted_jobs = jobs()
    options = graphs.options(__doc__, planted_jobs)
    rows, n_edges = graphs.run(__file__, options, planted_jobs, REPEATS, reference="igraph")
    graphs.print_goal(rows, n_edges, strictly_faster=False, quality=("igraph", 0.99))
    graphs.run_digits(__file__, options, jobs, reference="igraph")


if __name__ == "__main__":
    main()
