"""tavrel.label_propagation against igraph's community_label_propagation, NetworKit's PLP and
networkx's asyn_lpa_communities.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same NumPy
arrays of sources and targets, and each runs in its own interpreter. Two times per library: the
whole job, which includes building its input from the arrays (tavrel's Python edge list, the
others' graphs), and the algorithm alone (its own call on that input). Both are printed as tavrel's
time over the library's (below 1 means tavrel is faster), beside the library's peak memory, the
modularity of its result (one shared function) and its NMI and ARI against the planted partition.
Label propagation is random, so quality is a mean over the runs. NetworKit runs with one thread and
with all the processors this process may use.
Goal: at 10^6 edges tavrel's whole job faster than igraph's.

networkx at 10^6 edges is skipped when its 10^5 run predicts more than a minute (--always runs it).

    PYTHONPATH=build/<dir>/tavrel python3 bench/label_propagation.py [--quick] [--always]
"""
import random

import graphs

REPEATS = {"default": {10**4: 5, 10**5: 5, 10**6: 3}, "networkx": {10**4: 1, 10**5: 1, 10**6: 1}}


def run_tavrel(built, **_):
    import tavrel

    edges, n = built
    return tavrel.label_propagation(edges, n)


def run_igraph(graph, **_):
    return graph.community_label_propagation().membership


def run_networkit(graph, **_):
    import networkit

    return networkit.community.PLP(graph).run().getPartition().getVector()


def run_networkx(graph, **_):
    import networkx

    communities = list(networkx.community.asyn_lpa_communities(graph, seed=random.randrange(2**31)))
    return graphs.labels_from_sets(communities, graph.number_of_nodes())


JOBS = [
    graphs.job("tavrel", "tavrel", "run_tavrel"),
    graphs.job("igraph", "igraph", "run_igraph"),
    *graphs.networkit_jobs("networkit PLP", "run_networkit"),
    graphs.job("networkx", "networkx", "run_networkx", limit_seconds=60.0),
]


def main():
    options = graphs.options(__doc__, JOBS)
    rows, n_edges = graphs.run(__file__, options, JOBS, REPEATS, reference="igraph")
    graphs.print_goal(rows, n_edges, strictly_faster=True)


if __name__ == "__main__":
    main()
