"""Fuzzes Dendrogram (constructor, cuts, distances, sizes, repr), summing_matrix_from_tree and
simple_star_matrix: merge histories, counts and thresholds from fuzz bytes, including scalars whose
conversion calls back into the same Dendrogram and constructor keyword dicts that a value empties
while it is converted."""
import atheris

with atheris.instrument_imports():
    import fuzz_common as fc
    import fuzz_reference as ref

import numpy as np
import tavrel


def merge_item(fdp, position):
    if position < 2:
        return fdp.ConsumeIntInRange(0, 12) if fdp.ConsumeIntInRange(0, 9) else fc.consume_uint(fdp)
    if position == 2:
        return fdp.ConsumeFloatInRange(0.0, 3.0) if fdp.ConsumeIntInRange(0, 5) else fc.consume_float(fdp)
    return fdp.ConsumeIntInRange(0, 6) if fdp.ConsumeIntInRange(0, 7) else fc.consume_uint(fdp)


def merges_and_count(fdp):
    merges = fc.tuple_list(fdp, 4, merge_item, max_items=8) if fdp.ConsumeIntInRange(0, 9) else fc.consume_any(fdp)
    count = fdp.ConsumeIntInRange(0, 9) if fdp.ConsumeIntInRange(0, 5) else fc.consume_uint(fdp)
    return merges, count


def reentrant_scalar(fdp, dendrogram, sink, value):
    """A scalar whose conversion calls a member of the dendrogram being called."""
    members = [
        lambda: dendrogram.cut_to_k(2),
        lambda: dendrogram.cut_at_distance(0.5),
        lambda: dendrogram.distances(),
        lambda: len(dendrogram),
        lambda: repr(dendrogram),
        lambda: dendrogram.n_items + dendrogram.n_merges,
    ]
    return fc.Reentrant(fdp.PickValueInList(members), value, sink)


def check_labels(name, labels, n_items):
    fc.check(isinstance(labels, np.ndarray) and labels.dtype == np.int64 and labels.ndim == 1,
             "%s returned %r" % (name, labels))
    if isinstance(n_items, int):
        fc.check(len(labels) == n_items, "%s: %d labels for %d items" % (name, len(labels), n_items))


DISTANCES = [0.0, 0.5, 0.5, 0.7, 1.0, 1.2, 2.0, -1.0, float("nan"), float("inf"), -float("inf")]
THRESHOLDS = DISTANCES + [1.7976931348623157e308, 0.6]


def plain_history(fdp):
    """A merge history of plain values: mostly well formed, sometimes naming missing or later ids."""
    n = fdp.ConsumeIntInRange(0, 7)
    merges = []
    for t in range(fdp.ConsumeIntInRange(0, n + 2)):
        limit = n + t if fdp.ConsumeIntInRange(0, 5) else 2 * n + t + 2
        pick = lambda: fdp.ConsumeIntInRange(0, max(limit - 1, 0))  # noqa: E731
        merges.append((pick(), pick(), fdp.PickValueInList(DISTANCES), fdp.ConsumeIntInRange(0, 9)))
    if fdp.ConsumeBool():
        merges.sort(key=lambda merge: (merge[2] != merge[2], merge[2]))
    return merges, n


def compare_outcome(name, call, expected_call):
    """The call matches the reference; where the reference refuses, the call raises ValueError."""
    try:
        expected, cycle = expected_call()
    except ref.MustRaise as reason:
        result, error = fc.guarded(call)
        fc.check(isinstance(error, ValueError), "%s must refuse (%s) but gave %r, %r" % (name, reason, result, error))
        return
    result, error = fc.guarded(call)
    if error is not None and cycle and isinstance(error, ValueError):
        return  # a circle that the cut never reaches may still be reported
    fc.check(error is None, "%s raised %r, expected %r" % (name, error, expected))
    fc.check(np.asarray(result).tolist() == expected, "%s gave %r, expected %r" % (name, result, expected))


def compare_with_reference(fdp):
    merges, n = plain_history(fdp)
    if fdp.ConsumeIntInRange(0, 3) == 0:
        compare_outcome("summing_matrix_from_tree(%r, %d)" % (merges, n),
                        lambda: tavrel.summing_matrix_from_tree(merges, n),
                        lambda: ref.summing_matrix_from_tree(merges, n))
        return
    dendrogram = tavrel.Dendrogram(merges, n)
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        if fdp.ConsumeBool():
            k = fdp.ConsumeIntInRange(0, n + 1)
            compare_outcome("Dendrogram(%r, %d).cut_to_k(%d)" % (merges, n, k), lambda: dendrogram.cut_to_k(k),
                            lambda: ref.cut_to_k(merges, n, k))
        else:
            threshold = fdp.PickValueInList(THRESHOLDS)
            compare_outcome("Dendrogram(%r, %d).cut_at_distance(%r)" % (merges, n, threshold),
                            lambda: dendrogram.cut_at_distance(threshold),
                            lambda: ref.cut_at_distance(merges, n, threshold))
    fc.check(dendrogram.distances().tolist() == [m[2] for m in merges] or any(m[2] != m[2] for m in merges),
             "distances changed: %r" % (dendrogram.distances(),))


def summarize_dendrogram(dendrogram):
    try:
        cut = dendrogram.cut_to_k(1).tolist()
    except ValueError as error:  # a history the cut cannot follow
        cut = str(error)
    return repr(dendrogram), repr(dendrogram.distances().tolist()), cut


def cleared_keywords(fdp):
    """The constructor with a keyword dict that its merges or n_items empties during conversion."""
    merges, n = plain_history(fdp)
    fc.check_cleared_call(fdp, tavrel.Dendrogram, "Dendrogram", {"merges": merges, "n_items": n},
                          summarize_dendrogram)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 2) == 0:
        compare_with_reference(fdp)
        return
    if fdp.ConsumeIntInRange(0, 9) == 0:
        cleared_keywords(fdp)
        return
    which = fdp.ConsumeIntInRange(0, 3)
    if which == 0:
        merges, n_leaves = merges_and_count(fdp)
        result, error = fc.guarded(tavrel.summing_matrix_from_tree, merges, n_leaves)
        if error is None:
            fc.check(isinstance(result, np.ndarray) and result.dtype == np.float64 and result.ndim == 2,
                     "summing_matrix_from_tree returned %r" % (result,))
            if result.size:
                fc.check(set(np.unique(result).tolist()) <= {0.0, 1.0}, "summing matrix not 0/1: %r" % (result,))
        return
    if which == 1:
        n_leaves = fdp.ConsumeIntInRange(0, 9) if fdp.ConsumeIntInRange(0, 3) else fc.consume_uint(fdp)
        expected = ref.convert_scalar("u64", "n_leaves", n_leaves)[1]
        result, error = fc.guarded(tavrel.simple_star_matrix, n_leaves)
        if expected is not None:
            fc.check(ref.same_error(error, expected),
                     "simple_star_matrix(%r) raised %r, expected %r" % (n_leaves, error, expected))
        if error is None and isinstance(n_leaves, int):
            fc.check(result.shape == (n_leaves + 1, n_leaves), "simple_star_matrix(%r) shape %r" % (n_leaves, result.shape))
        return
    merges, n_items = merges_and_count(fdp)
    dendrogram, error = fc.guarded(tavrel.Dendrogram, merges, n_items)
    if error is not None:
        return
    n_items = dendrogram.n_items
    if fdp.ConsumeIntInRange(0, 30) == 0:
        member = fdp.PickValueInList(["cut_to_k", "cut_at_distance"])
        fc.unexpected_keyword(fdp, getattr(dendrogram, member), "Dendrogram.%s()" % member, ("k", "threshold"))
    fc.check(len(dendrogram) == dendrogram.n_merges, "len %d != n_merges %d" % (len(dendrogram), dendrogram.n_merges))
    sink = fc.Sink()
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        member = fdp.ConsumeIntInRange(0, 5)
        if member == 0:
            k = fdp.ConsumeIntInRange(0, 10) if fdp.ConsumeIntInRange(0, 3) else fc.consume_uint(fdp)
            if fdp.ConsumeIntInRange(0, 3) == 0:
                k = reentrant_scalar(fdp, dendrogram, sink, fdp.ConsumeIntInRange(0, 5))
            expected = None if isinstance(k, fc.Reentrant) else ref.convert_scalar("u64", "k", k)[1]
            labels, error = fc.guarded(dendrogram.cut_to_k, k)
            if expected is not None:
                fc.check(ref.same_error(error, expected), "cut_to_k(%r) raised %r, expected %r" % (k, error, expected))
            if error is None:
                check_labels("cut_to_k", labels, n_items)
        elif member == 1:
            threshold = fc.consume_float(fdp)
            if fdp.ConsumeIntInRange(0, 3) == 0:
                threshold = reentrant_scalar(fdp, dendrogram, sink, fdp.ConsumeFloatInRange(-1.0, 3.0))
            expected = None if isinstance(threshold, fc.Reentrant) else ref.convert_scalar("f64", "threshold", threshold)[1]
            labels, error = fc.guarded(dendrogram.cut_at_distance, threshold)
            if expected is not None:
                fc.check(ref.same_error(error, expected),
                         "cut_at_distance(%r) raised %r, expected %r" % (threshold, error, expected))
            if error is None:
                check_labels("cut_at_distance", labels, n_items)
        elif member == 2:
            values, error = fc.guarded(dendrogram.distances)
            fc.check(error is None and len(values) == dendrogram.n_merges, "distances(): %r %r" % (values, error))
        elif member == 3:
            text, error = fc.guarded(repr, dendrogram)
            fc.check(error is None and text == "Dendrogram(n_items=%d, n_merges=%d)" % (n_items, dendrogram.n_merges),
                     "repr: %r %r" % (text, error))
        elif member == 4:
            fc.guarded(dendrogram.cut_to_k, *[fc.consume_any(fdp) for _ in range(fdp.ConsumeIntInRange(0, 2))])
        else:
            fc.guarded(lambda: setattr(dendrogram, "n_items", 3))
    # Dendrogram members only share their borrow: a callback into the same object never conflicts.
    for kind, outcome in sink.outcomes:
        fc.check(not (kind is RuntimeError and "borrowed" in str(outcome)),
                 "re-entrant Dendrogram call refused: %r" % (outcome,))


if __name__ == "__main__":
    fc.main(test_one_input)
