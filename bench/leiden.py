"""tavrel.leiden against leidenalg (ModularityVertexPartition), igraph's community_leiden and
NetworKit's ParallelLeiden.

Planted-partition graphs of 10^4, 10^5 and 10^6 edges (communities of 100 nodes, mean degree 20,
two fifths of the edges between communities, fixed seed). Every library starts from the same NumPy
arrays of sources and targets, and each runs in its own interpreter. Two times per library: the
whole job, which includes building its input from the arrays (tavrel's Python edge list, the
others' graphs), and the algorithm alone (its own call on that input). Both are printed as tavrel's
time over the library's (below 1 means tavrel is faster), beside the library's peak memory, the
modularity of its result (one shared function) relative to leidenalg's, and its NMI against the
planted partition. tavrel's Leiden works on one level (no aggregation), so its modularity is
expected a little below the multi-level peers. NetworKit runs with one thread and with all the
processors this process may use.
Goal: at 10^6 edges tavrel's whole job faster than igraph's, with modularity within 6% of leidenalg's.

    PYTHONPATH=build/<dir>/tavrel python3 bench/leiden.py [--quick]
"""
import random

import graphs

REPEATS = {"default": {10**4: 5, 10**5: 3, 10**6: 3},
           "leidenalg": {10**4: 3, 10**5: 1, 10**6: 1}}  # about 10 s per run at 10^6 edges


def run_tavrel(built, **_):
    import tavrel

    edges, n = built
    return tavrel.leiden(edges, n)


def run_igraph(graph, **_):
    return graph.community_leiden(objective_function="modularity").membership  # its default 2 iterations


def run_leidenalg(graph, **_):
    import leidenalg

    return leidenalg.find_partition(graph, leidenalg.ModularityVertexPartition,
                                    seed=random.randrange(2**31)).membership


def run_networkit(graph, **_):
    import networkit

    return networkit.community.ParallelLeiden(graph).run().getPartition().getVector()


JOBS = [
    graphs.job("tavrel", "tavrel", "run_tavrel"),
    graphs.job("igraph", "igraph", "run_igraph"),
    graphs.job("leidenalg", "leidenalg", "run_leidenalg"),
    *graphs.networkit_jobs("networkit ParallelLeiden", "run_networkit"),
]


def main():
    rows, n_edges = graphs.run(__file__, __doc__, JOBS, REPEATS, reference="leidenalg")
    graphs.print_goal(rows, n_edges, strictly_faster=True, quality=("leidenalg", 0.94))


if __name__ == "__main__":
    main()
