"""Fuzzes the seven partition scores: label vectors as sequences, bytes or arrays of any dtype/layout,
and the exact scores of renamed, split and single-cluster labellings."""
import math

import atheris

with atheris.instrument_imports():
    import fuzz_common as fc
    import fuzz_reference as ref

import numpy as np
import tavrel

SCORES = [tavrel.nmi, tavrel.ari, tavrel.v_measure, tavrel.purity, tavrel.homogeneity,
          tavrel.completeness, tavrel.fowlkes_mallows]
BOUNDED = {"nmi", "v_measure", "purity", "homogeneity", "completeness", "fowlkes_mallows"}
# Kept within [0, 1] exactly; purity and Fowlkes-Mallows are bounded by their exact counts.
ENTROPY = {"nmi", "v_measure", "homogeneity", "completeness"}


POOLS = [[0, 1, 2, 3], [0, 1], [5, 2**63, 2**64 - 1, 2**32], [0, 2**31 - 1, 255, 7]]


def plain_labels(fdp, length):
    """Valid labels as a Python list plus the same labels in one of the accepted forms."""
    pool = fdp.PickValueInList(POOLS)
    values = [fdp.PickValueInList(pool) if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, 2**64 - 1)
              for _ in range(length)]
    form = fdp.ConsumeIntInRange(0, 6)
    top = max(values, default=0)
    if form == 1:
        return values, tuple(values)
    if form == 2 and top < 2**63:
        doubled = np.repeat(np.array(values, dtype=np.int64), 2)
        return values, doubled[::2] if fdp.ConsumeBool() else np.array(values[::-1], dtype=np.int64)[::-1]
    if form == 3 and top < 2**31:
        return values, np.array(values, dtype=np.int32)
    if form == 4:
        return values, np.array(values, dtype=np.uint64)
    if form == 5 and top < 256:
        return values, bytes(values)
    if form == 6 and top < 2**63:
        return values, np.array(values, dtype=">i8")
    return values, values


def compare_with_reference(fdp, score):
    length = fdp.ConsumeIntInRange(0, 12)
    expected_true, labels_true = plain_labels(fdp, length)
    other = length if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, 12)
    expected_pred, labels_pred = plain_labels(fdp, other)
    result, error = fc.guarded(score, labels_true, labels_pred)
    if length != other:
        message = "labels_true and labels_pred must have the same length (got %d and %d)" % (length, other)
        fc.check(isinstance(error, ValueError) and str(error) == message,
                 "%s(%r, %r) gave %r, %r" % (score.__name__, labels_true, labels_pred, result, error))
        return
    fc.check(error is None, "%s(%r, %r) raised %r" % (score.__name__, labels_true, labels_pred, error))
    expected = ref.SCORES[score.__name__](expected_true, expected_pred)
    fc.check(ref.close(result, expected), "%s(%r, %r) = %r, expected %r" % (
        score.__name__, labels_true, labels_pred, result, expected))


def negative_labels(fdp, score):
    """A negative label: ValueError naming the first one for native int64/int32 arrays, the
    interpreter's OverflowError for sequences and other arrays; a bad labels_true wins."""
    values = [fdp.ConsumeIntInRange(-3, 3) for _ in range(fdp.ConsumeIntInRange(1, 8))]
    if min(values) >= 0:
        values[fdp.ConsumeIntInRange(0, len(values) - 1)] = -fdp.ConsumeIntInRange(1, 2**15)
    form = fdp.PickValueInList(["i8", "i4", "list", ">i8", "i2"])
    labels = values if form == "list" else np.array(values, dtype=form)
    if form in ("i8", "i4"):
        first = next(v for v in values if v < 0)
        expected = (ValueError, "negative label %d not supported in metrics (filter noise labels first)" % first)
    else:
        expected = (OverflowError, "can't convert negative int to unsigned")
    if fdp.ConsumeBool():
        _, error = fc.guarded(score, labels, "never looked at")
    else:
        _, error = fc.guarded(score, [0] * len(values), labels)
    fc.check(type(error) is expected[0] and str(error) == expected[1],
             "%s with %r raised %r, expected %r" % (score.__name__, labels, error, expected))


def exact_bounds(fdp):
    """A labelling against a renaming of itself, a split of its classes or a single cluster: the
    scores whose value is then exact must give it to the last bit."""
    n = fdp.ConsumeIntInRange(1, 40)
    k = fdp.ConsumeIntInRange(1, 8)
    labels = [fdp.ConsumeIntInRange(0, k - 1) for _ in range(n)]
    pool = fdp.PickValueInList([[0, 1, 2, 3, 4, 5, 6, 7], [2**64 - 1 - i for i in range(8)],
                                [i * 1000003 for i in range(8)], [7, 2**40, 3, 2**63, 12, 0, 99, 5]])
    pool = pool[:]
    for i in range(len(pool) - 1, 0, -1):
        j = fdp.ConsumeIntInRange(0, i)
        pool[i], pool[j] = pool[j], pool[i]
    renamed = [pool[x] for x in labels]
    as_array = fdp.ConsumeBool()
    forms = (lambda v: np.array(v, dtype=np.uint64)) if as_array else list
    several = len(set(labels)) > 1
    cases = [(labels, renamed, dict.fromkeys(ENTROPY | {"ari", "purity"}, 1.0))]
    split = [2 * x + (i % 2) for i, x in enumerate(labels)]
    cases.append((labels, split, {"homogeneity": 1.0}))
    cases.append((split, labels, {"completeness": 1.0, "purity": 1.0}))
    single = [pool[0]] * n
    if several:
        cases.append((labels, single, {"homogeneity": 0.0, "completeness": 1.0, "v_measure": 0.0, "nmi": 0.0}))
        cases.append((single, labels, {"homogeneity": 1.0, "completeness": 0.0, "v_measure": 0.0, "nmi": 0.0}))
    for labels_true, labels_pred, expected in cases:
        for name, value in expected.items():
            result, error = fc.guarded(getattr(tavrel, name), forms(labels_true), forms(labels_pred))
            fc.check(error is None and result == value, "%s(%r, %r) = %r, %r; expected exactly %r" % (
                name, labels_true, labels_pred, result, error, value))


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 9) == 0:
        exact_bounds(fdp)
        return
    score = fdp.PickValueInList(SCORES)
    if fdp.ConsumeIntInRange(0, 30) == 0:
        fc.unexpected_keyword(fdp, score, score.__name__ + "()", ("labels_true", "labels_pred"))
        return
    if fdp.ConsumeIntInRange(0, 9) == 0:
        negative_labels(fdp, score)
        return
    if fdp.ConsumeBool():
        compare_with_reference(fdp, score)
        return
    labels_true = fc.label_vector(fdp)
    labels_pred = fc.label_vector(fdp) if fdp.ConsumeIntInRange(0, 5) else labels_true
    if fdp.ConsumeIntInRange(0, 20) == 0:
        result, error = fc.guarded(score, labels_pred=labels_pred, labels_true=labels_true)
    else:
        result, error = fc.guarded(score, labels_true, labels_pred)
    if error is None:
        fc.check(type(result) is float, "%s returned %r" % (score.__name__, result))
        if score.__name__ in ENTROPY:
            fc.check(0.0 <= result <= 1.0, "%s out of [0, 1]: %r" % (score.__name__, result))
        elif score.__name__ in BOUNDED and not math.isnan(result):
            fc.check(-1e-9 <= result <= 1 + 1e-9, "%s out of [0, 1]: %r" % (score.__name__, result))
        if score.__name__ == "ari" and not math.isnan(result):
            fc.check(-1 - 1e-9 <= result <= 1 + 1e-9, "ari out of [-1, 1]: %r" % (result,))


if __name__ == "__main__":
    fc.main(test_one_input)
