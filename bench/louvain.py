"""tavrel.louvain against igraph's community_multilevel, NetworKit's PLM and networkx's
louvain_communities.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same NumPy
arrays of sources and targets, and each runs in its own interpreter. Two times per library: the
whole job, which includes building its input from the arrays (tavrel's Python edge list, the
others' graphs), and the algorithm alone (its own call on that input; tavrel's conversion of the
list happens inside its call). Both are printed as tavrel's time over the library's (below 1 means
tavrel is faster), beside the library's peak memory above what its interpreter held before, the
modularity of its result (one shared function) relative to igraph's, and its NMI against the
planted partition. NetworKit's PLM (without refinement, which is Louvain) runs with one thread and
with all the processors this process may use.
Goal: at 10^6 edges tavrel's whole job not slower than igraph's, with modularity within 1% of it.

networkx at 10^6 edges is skipped when its 10^5 run predicts more than a minute (--always runs it).

    PYTHONPATH=build/<dir>/tavrel python3 bench/louvain.py [--quick] [--always]
"""
import random

import graphs

REPEATS = {"default": {10**4: 5, 10**5: 3, 10**6: 3}, "networkx": {10**4: 1, 10**5: 1, 10**6: 1}}


def run_tavrel(built, **_):
    import tavrel

    edges, n = built
    return tavrel.louvain(edges, n)


def run_igraph(graph, **_):
    return graph.community_multilevel().membership


def run_networkit(graph, **_):
    import networkit

    return networkit.community.PLM(graph, refine=False).run().getPartition().getVector()


def run_networkx(graph, **_):
    import networkx

    communities = networkx.community.louvain_communities(graph, seed=random.randrange(2**31))
    return graphs.labels_from_sets(communities, graph.number_of_nodes())


JOBS = [
    graphs.job("tavrel", "tavrel", "run_tavrel"),
    graphs.job("igraph", "igraph", "run_igraph"),
    *graphs.networkit_jobs("networkit PLM", "run_networkit"),
    graphs.job("networkx", "networkx", "run_networkx", limit_seconds=60.0),
]


def main():
    rows, n_edges = graphs.run(__file__, __doc__, JOBS, REPEATS, reference="igraph")
    graphs.print_goal(rows, n_edges, strictly_faster=False, quality=("igraph", 0.99))


if __name__ == "__main__":
    main()
