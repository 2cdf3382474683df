"""Fuzzes louvain, leiden and label_propagation: edge lists, node counts and scalars from fuzz bytes,
and keyword dicts that a value empties while it is converted."""
import sys

import atheris

with atheris.instrument_imports():
    import fuzz_common as fc

import numpy as np
import tavrel


def edge_item(fdp, position):
    if position < 2:
        if fdp.ConsumeIntInRange(0, 9):
            return fdp.ConsumeIntInRange(0, fc.SMALL + 1)
        return fc.consume_uint(fdp)
    if fdp.ConsumeIntInRange(0, 5):
        return fdp.ConsumeFloatInRange(-2.0, 5.0)
    return fc.consume_float(fdp)


WEIGHTS = [0.0, -1.0, 1.0, 2.0, 1e38, 3.5e38, -1e38, 1e-45, 5e-324, float("nan"), float("inf"), -float("inf")]


def larger_graph(fdp):
    """A random graph of up to a few hundred nodes with ordinary or odd weights and resolutions."""
    rng = np.random.default_rng(fdp.ConsumeIntInRange(0, 2**32))
    n = fdp.ConsumeIntInRange(1, 300)
    m = fdp.ConsumeIntInRange(0, 4 * n)
    sources, targets = rng.integers(0, n, m).tolist(), rng.integers(0, n, m).tolist()
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        weights = rng.random(m).tolist()
    elif kind == 1:
        weights = [WEIGHTS[i] for i in rng.integers(0, len(WEIGHTS), m)]
    elif kind == 2:
        weights = (rng.random(m) - 0.5).tolist()
    else:
        weights = [fdp.PickValueInList(WEIGHTS)] * m
    edges = list(zip(sources, targets, weights))
    function = fdp.PickValueInList([tavrel.louvain, tavrel.leiden, tavrel.label_propagation])
    args = [edges, n]
    if function is not tavrel.label_propagation:
        args.append(fdp.PickValueInList([1.0, 0.0, -1.0, 1e-9, 1e9, 0.5, 2.0, float("nan"), float("inf")]))
    result, error = fc.guarded(function, *args)
    if error is None:
        labels = set(result.tolist())
        fc.check(len(result) == n and labels == set(range(len(labels))),
                 "%s on %d nodes: %d labels, not compact" % (function.__name__, n, len(result)))


def cleared_keywords(fdp):
    """A detector called with a keyword dict that one value empties while it is converted."""
    n = fdp.ConsumeIntInRange(0, 6)
    edges = [(fdp.ConsumeIntInRange(0, 6), fdp.ConsumeIntInRange(0, 6), fdp.PickValueInList([1.0, 0.5, 2.0]))
             for _ in range(fdp.ConsumeIntInRange(0, 8))]
    function = fdp.PickValueInList([tavrel.louvain, tavrel.leiden, tavrel.label_propagation])
    values = {"edges": edges, "n_nodes": n}
    if function is not tavrel.label_propagation and fdp.ConsumeBool():
        values["resolution"] = fdp.PickValueInList([0.5, 1.0, 2.0])
    fc.check_cleared_call(fdp, function, function.__name__, values, lambda result: len(result))


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 15) == 0:
        cleared_keywords(fdp)
        return
    if fdp.ConsumeIntInRange(0, 7) == 0:
        larger_graph(fdp)
        return
    which = fdp.ConsumeIntInRange(0, 2)
    if fdp.ConsumeIntInRange(0, 30) == 0:
        function = (tavrel.louvain, tavrel.leiden, tavrel.label_propagation)[which]
        fc.unexpected_keyword(fdp, function, function.__name__ + "()", ("edges", "n_nodes", "resolution", "seed"))
        return
    edges = fc.tuple_list(fdp, 3, edge_item, max_items=10) if fdp.ConsumeIntInRange(0, 9) else fc.consume_any(fdp)
    n_nodes = fdp.ConsumeIntInRange(0, fc.SMALL + 2) if fdp.ConsumeIntInRange(0, 5) else fc.consume_uint(fdp)
    kwargs = {}
    if which in (0, 1) and fdp.ConsumeBool():
        kwargs["resolution"] = fdp.ConsumeFloatInRange(0.0, 3.0) if fdp.ConsumeBool() else fc.consume_float(fdp)
    if which == 1 and fdp.ConsumeBool():
        kwargs["seed"] = None if fdp.ConsumeIntInRange(0, 3) == 0 else fc.consume_uint(fdp)
    if fdp.ConsumeIntInRange(0, 30) == 0:
        kwargs[fdp.PickValueInList(["edges", "n_nodes", "bogus", "seed"])] = 1
    function = (tavrel.louvain, tavrel.leiden, tavrel.label_propagation)[which]
    result, error = fc.guarded(function, edges, n_nodes, **kwargs)
    if error is None:
        fc.check(isinstance(result, np.ndarray) and result.dtype == np.int64 and result.ndim == 1,
                 "%s returned %r" % (function.__name__, result))
        if isinstance(n_nodes, int) and not isinstance(n_nodes, bool):
            fc.check(len(result) == n_nodes, "%s: %d labels for %d nodes" % (function.__name__, len(result), n_nodes))
        if len(result):
            labels = set(result.tolist())
            fc.check(labels == set(range(len(labels))),
                     "%s: labels not compact: %r" % (function.__name__, sorted(labels)))


if __name__ == "__main__":
    fc.main(test_one_input)
