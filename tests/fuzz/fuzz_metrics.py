"""Fuzzes the seven partition scores: label vectors as sequences, bytes or arrays of any dtype/layout."""
import math

import atheris

with atheris.instrument_imports():
    import fuzz_common as fc

import tavrel

SCORES = [tavrel.nmi, tavrel.ari, tavrel.v_measure, tavrel.purity, tavrel.homogeneity,
          tavrel.completeness, tavrel.fowlkes_mallows]
BOUNDED = {"nmi", "v_measure", "purity", "homogeneity", "completeness", "fowlkes_mallows"}


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    score = fdp.PickValueInList(SCORES)
    labels_true = fc.label_vector(fdp)
    labels_pred = fc.label_vector(fdp) if fdp.ConsumeIntInRange(0, 5) else labels_true
    if fdp.ConsumeIntInRange(0, 20) == 0:
        result, error = fc.guarded(score, labels_pred=labels_pred, labels_true=labels_true)
    else:
        result, error = fc.guarded(score, labels_true, labels_pred)
    if error is None:
        fc.check(type(result) is float, "%s returned %r" % (score.__name__, result))
        if score.__name__ in BOUNDED and not math.isnan(result):
            fc.check(-1e-9 <= result <= 1 + 1e-9, "%s out of [0, 1]: %r" % (score.__name__, result))
        if score.__name__ == "ari" and not math.isnan(result):
            fc.check(-1 - 1e-9 <= result <= 1 + 1e-9, "ari out of [-1, 1]: %r" % (result,))


if __name__ == "__main__":
    fc.main(test_one_input)
