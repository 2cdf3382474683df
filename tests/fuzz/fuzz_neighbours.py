"""Fuzzes knn_graph: embeddings as nested sequences or arrays of any layout, and k."""
import math

import atheris

with atheris.instrument_imports():
    import fuzz_common as fc
    import fuzz_reference as ref

import tavrel


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 30) == 0:
        fc.unexpected_keyword(fdp, tavrel.knn_graph, "knn_graph()", ("embeddings", "k"))
        return
    embeddings = fc.float_matrix(fdp, max_rows=8, max_cols=5)
    if fdp.ConsumeIntInRange(0, 3) == 0 and isinstance(embeddings, list):
        embeddings = [row if fdp.ConsumeIntInRange(0, 5) else fc.consume_any(fdp, depth=1) for row in embeddings]
    args = [embeddings]
    if fdp.ConsumeBool():
        args.append(fdp.ConsumeIntInRange(0, 12) if fdp.ConsumeIntInRange(0, 3) else fc.consume_uint(fdp))
    result, error = fc.guarded(tavrel.knn_graph, *args)
    if len(args) == 2:
        # k is converted before the embeddings are looked at
        expected = ref.convert_scalar("u64", "k", args[1])[1]
        if expected is not None:
            fc.check(ref.same_error(error, expected), "knn_graph(..., %r) raised %r, expected %r" % (args[1], error, expected))
    if error is None:
        fc.check(isinstance(result, list), "knn_graph returned %r" % (result,))
        for edge in result:
            fc.check(type(edge) is tuple and len(edge) == 3 and type(edge[0]) is int and type(edge[1]) is int
                     and type(edge[2]) is float, "knn_graph edge %r" % (edge,))
            fc.check(edge[0] != edge[1], "knn_graph self-loop %r" % (edge,))
            # Rows too large for float32 similarities are refused, so no weight is infinite or NaN.
            fc.check(math.isfinite(edge[2]) and edge[2] >= 0.0010000000474974513, "knn_graph weight %r" % (edge,))


if __name__ == "__main__":
    fc.main(test_one_input)
