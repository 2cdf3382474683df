"""The seven partition scores: worked cases, agreement with an independent oracle, the label
converter's inputs and its errors."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tavrel

SCORES = ["nmi", "ari", "v_measure", "purity", "homogeneity", "completeness", "fowlkes_mallows"]
TOL = 1e-12

# (labels_true, labels_pred, expected value of each score named); scores left out are not asserted.
CASES = [
    ([], [], dict.fromkeys(SCORES, 0.0)),
    ([4], [9], dict(nmi=1.0, ari=1.0, v_measure=1.0, purity=1.0, homogeneity=1.0, completeness=1.0,
                    fowlkes_mallows=0.0)),
    ([0, 0, 0], [3, 1, 2], dict(homogeneity=1.0, purity=1 / 3)),
    ([0, 1, 2], [5, 5, 5], dict(homogeneity=0.0, completeness=1.0, v_measure=0.0, nmi=0.0, ari=0.0,
                                purity=1.0, fowlkes_mallows=0.0)),
    ([0, 0, 1, 1], [0, 1, 0, 1], dict(homogeneity=0.0, completeness=0.0, v_measure=0.0, nmi=0.0, ari=-0.5,
                                      purity=0.5, fowlkes_mallows=0.0)),
    ([0, 0, 1, 2], [7, 7, 3, 9], dict.fromkeys(SCORES, 1.0)),
    ([0, 0, 1, 1], [0, 1, 2, 3], dict(homogeneity=1.0, completeness=0.5, v_measure=2 / 3, nmi=2 / 3, ari=0.0,
                                      purity=0.5, fowlkes_mallows=0.0)),
    ([0, 0, 0, 0], [0, 1, 2, 3], dict(purity=0.25, ari=0.0, nmi=0.0, homogeneity=1.0, completeness=0.0)),
    ([0, 1, 2, 3], [0, 0, 0, 0], dict(purity=1.0)),
    ([0, 1, 2, 3], [0, 1, 2, 3], dict(ari=1.0, nmi=1.0, fowlkes_mallows=0.0, purity=1.0)),
    ([0, 0, 0], [1, 1, 1], dict(nmi=1.0, ari=1.0, homogeneity=1.0, completeness=1.0, v_measure=1.0)),
    ([0, 0, 1, 1], [5, 5, 7, 7], dict(fowlkes_mallows=1.0, ari=1.0)),
    ([0, 0, 1, 1], [0, 0, 0, 1], dict(fowlkes_mallows=math.sqrt(1 / 6))),
]


@pytest.mark.parametrize("labels_true, labels_pred, name, expected", [
    (t, p, name, value) for t, p, values in CASES for name, value in values.items()
])
def test_worked_cases(labels_true, labels_pred, name, expected):
    got = getattr(tavrel, name)(labels_true, labels_pred)
    assert type(got) is float
    assert got == pytest.approx(expected, abs=TOL)


def _purity(labels_true, labels_pred, contingency_matrix):
    return contingency_matrix(labels_true, labels_pred).max(axis=1).sum() / len(labels_true)


@pytest.mark.parametrize("n, k_true, k_pred, spread", [
    (2, 2, 2, 1),
    (50, 3, 5, 1),
    (2000, 10, 40, 1),
    (3000, 3000, 200, 1),  # most cells hold one item
    (1500, 30, 30, 10**12 + 7),  # labels far apart take the hashed path
    (1000, 1, 7, 1),  # one reference class
])
def test_agrees_with_sklearn(n, k_true, k_pred, spread):
    m = pytest.importorskip("sklearn.metrics")
    from sklearn.metrics.cluster import contingency_matrix
    rng = np.random.default_rng(n + k_true)
    a = rng.integers(0, k_true, n) * spread
    b = rng.integers(0, k_pred, n) * spread
    oracle = {
        "nmi": m.normalized_mutual_info_score(a, b, average_method="arithmetic"),
        "ari": m.adjusted_rand_score(a, b),
        "v_measure": m.v_measure_score(a, b),
        "homogeneity": m.homogeneity_score(a, b),
        "completeness": m.completeness_score(a, b),
        "fowlkes_mallows": m.fowlkes_mallows_score(a, b),
        "purity": _purity(a, b, contingency_matrix),
    }
    for name, expected in oracle.items():
        assert getattr(tavrel, name)(a, b) == pytest.approx(expected, abs=TOL), name
        assert getattr(tavrel, name)(a.tolist(), b.tolist()) == pytest.approx(expected, abs=TOL), name


ENTROPY_SCORES = ["nmi", "v_measure", "homogeneity", "completeness"]


# Identical partitions under other names score exactly 1.0, and a single cluster against several
# classes exactly 0.0 (as scikit-learn gives), however the labels are drawn and whichever internal
# coding they take; rounding in the entropy sums must not show.
@pytest.mark.parametrize("n, k", [(7, 3), (300, 12), (3000, 3000)])
def test_renamed_and_single_cluster_partitions_have_exact_scores(n, k):
    rng = np.random.default_rng(n)
    a = rng.integers(0, k, n)
    a[:k] = np.arange(k)  # every class occurs
    for _ in range(100 if n < 1000 else 5):
        names = rng.choice(2**62, size=k, replace=False) if rng.integers(2) else rng.permutation(k) * 3
        renamed = names[a]
        for name in ENTROPY_SCORES:
            assert getattr(tavrel, name)(a, renamed) == 1.0, name
    single = np.full(n, 5)
    for labels_true, labels_pred in [(a, single), (single, a)]:
        assert tavrel.nmi(labels_true, labels_pred) == 0.0
        assert tavrel.v_measure(labels_true, labels_pred) == 0.0
    assert tavrel.homogeneity(a, single) == 0.0 and tavrel.completeness(a, single) == 1.0
    assert tavrel.completeness(single, a) == 0.0 and tavrel.homogeneity(single, a) == 1.0


def test_the_worked_relabelling_is_exact():
    a = [0, 1, 2, 0, 1, 2, 0]
    assert tavrel.nmi(a, a) == 1.0
    assert tavrel.nmi(a, [9 - x for x in a]) == 1.0


def test_entropy_scores_stay_within_the_unit_interval():
    rng = np.random.default_rng(12)
    for _ in range(300):
        n = int(rng.integers(2, 30))
        a, b = rng.integers(0, rng.integers(1, 6), n), rng.integers(0, rng.integers(1, 6), n)
        for name in ENTROPY_SCORES:
            assert 0.0 <= getattr(tavrel, name)(a, b) <= 1.0, (name, a, b)


def test_fowlkes_mallows_counts_every_pair():
    rng = np.random.default_rng(5)
    a = rng.integers(0, 4, 120)
    b = rng.integers(0, 6, 120)
    tp = fn = fp = 0
    for i in range(len(a)):
        for j in range(i + 1, len(a)):
            same_a, same_b = a[i] == a[j], b[i] == b[j]
            tp += same_a and same_b
            fn += same_a and not same_b
            fp += same_b and not same_a
    assert tavrel.fowlkes_mallows(a, b) == math.sqrt((tp / (tp + fn)) * (tp / (tp + fp)))


@pytest.mark.parametrize("name", SCORES)
@pytest.mark.parametrize("labels_true, labels_pred, lengths", [
    ([0, 0, 1], [0, 0], (3, 2)),
    ([], [1], (0, 1)),
    (np.zeros(5, np.int64), np.zeros(4, np.int32), (5, 4)),
])
def test_different_lengths_are_refused(name, labels_true, labels_pred, lengths):
    with pytest.raises(ValueError) as caught:
        getattr(tavrel, name)(labels_true, labels_pred)
    assert str(caught.value) == "labels_true and labels_pred must have the same length (got %d and %d)" % lengths


def test_purity_groups_by_the_reference_and_keywords_match_by_name():
    assert tavrel.purity(labels_true=[0, 0, 0, 0], labels_pred=[0, 1, 2, 3]) == 0.25
    assert tavrel.purity(labels_pred=[0, 1, 2, 3], labels_true=[0, 0, 0, 0]) == 0.25
    assert tavrel.purity([0, 0, 0, 0], labels_pred=[0, 1, 2, 3]) == 0.25
    assert tavrel.purity([0, 1, 2, 3], [0, 0, 0, 0]) == 1.0


@pytest.mark.parametrize("labels, partner", [
    (np.array([5, 5, 9, 2], np.int64), [1, 1, 2, 3]),
    (np.array([5, 5, 9, 2], np.int32), [1, 1, 2, 3]),
    (np.array([2**64 - 1, 2**64 - 1, 0], np.uint64), [1, 1, 0]),
    (np.array([0, 9, 0, 9, 1, 9, 2, 9], np.int64)[::2], [1, 1, 2, 3]),  # every second element
    (np.array([3, 1, 0, 0], np.int64)[::-1], [4, 4, 1, 2]),  # reversed
    (np.array([7, 7, 3, 1], np.int32)[::-1], [4, 5, 6, 6]),
    (np.frombuffer(b"\0" + np.array([5, 5, 2], np.int64).tobytes(), np.int64, offset=1), [0, 0, 1]),  # unaligned
    (np.broadcast_to(np.int64(4), (3,)), [2, 2, 2]),  # zero stride
    (np.array([5, 5, 2], ">i8"), [0, 0, 1]),  # non-native byte order: item by item
    (np.array([5, 5, 2], np.int8), [0, 0, 1]),
    (np.array([5, 5, 2], np.uint32), [0, 0, 1]),
    (np.ma.masked_array([5, 5, 2], mask=[0, 1, 0]), [0, 0, 1]),  # masked items still count
    ([True, False, True], [1, 0, 1]),
    (b"\x02\x02\x07", [0, 0, 1]),
    (range(3), [4, 5, 6]),
    ((1, 1, 0), [3, 3, 2]),
    ([np.int64(3), np.uint8(3), 2**64 - 1], [0, 0, 1]),
])
def test_accepted_label_inputs(labels, partner):
    # ARI is 1.0 only when both sides are read as the same partition, in the same item order.
    assert tavrel.ari(labels, partner) == 1.0
    assert tavrel.ari(partner, labels) == 1.0


@pytest.mark.parametrize("labels, error, message", [
    ("abc", TypeError, "a str cannot be converted into a sequence of items"),
    (None, TypeError, "'None' is not an instance of 'Sequence'"),
    (3, TypeError, "'int' object is not an instance of 'Sequence'"),
    ({0: 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ({0, 1}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ((i for i in range(2)), TypeError, "'generator' object is not an instance of 'Sequence'"),
    (np.array([3, -2, -5], np.int64), ValueError,
     "negative label -2 not supported in metrics (filter noise labels first)"),
    (np.array([3, 4, -5], np.int32), ValueError,
     "negative label -5 not supported in metrics (filter noise labels first)"),
    (np.array([3, -2, -5], np.int64)[::-1], ValueError,
     "negative label -5 not supported in metrics (filter noise labels first)"),
    ([3, -2, -5], OverflowError, None),
    ([0, 2**64], OverflowError, None),
    (np.array([1, -1], np.int16), OverflowError, None),
    ([0, 1.0], TypeError, "'float' object cannot be interpreted as an integer"),
    (np.array([0.0, 1.0]), TypeError, None),
    (np.array([[0, 1], [1, 0]], np.int64), TypeError, None),
    ([0, "1"], TypeError, None),
])
def test_conversion_errors(labels, error, message):
    for call in (lambda: tavrel.nmi(labels, [0, 1, 2]), lambda: tavrel.fowlkes_mallows([0, 1, 2], labels)):
        with pytest.raises(error) as caught:
            call()
        assert type(caught.value) is error
        text = str(caught.value)
        assert not text.startswith("argument")
        if message is not None:
            assert text == message


def test_labels_pred_is_not_examined_when_labels_true_fails():
    with pytest.raises(OverflowError):
        tavrel.ari([0, -1], "x")
    with pytest.raises(TypeError, match="a str cannot"):
        tavrel.ari("abc", [0])
    assert tavrel.ari(np.zeros((0, 3), np.int64), []) == 0.0  # an array without rows gives no labels


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "{}() missing 2 required positional arguments: 'labels_true' and 'labels_pred'"),
    (([0],), {}, "{}() missing 1 required positional argument: 'labels_pred'"),
    (([0], [0], [0]), {}, "{}() takes 2 positional arguments but 3 were given"),
    (([0], [0]), {"beta": 1}, "{}() got an unexpected keyword argument 'beta'"),
    (([0],), {"labels_true": [0]}, "{}() got multiple values for argument 'labels_true'"),
])
@pytest.mark.parametrize("name", ["ari", "fowlkes_mallows"])
def test_argument_matching(name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(tavrel, name)(*args, **kwargs)
    assert str(caught.value) == message.format(name)


@pytest.mark.parametrize("name, summary, returns", [
    ("ari", "Adjusted Rand Index between two clusterings.",
     "float: ARI in [-1, 1]. 1.0 means identical, 0.0 means random."),
    ("nmi", "Normalized Mutual Information between two clusterings.",
     "float: NMI in [0, 1]. 1.0 means identical clusterings."),
    ("purity", "Purity of clustering with respect to ground truth.",
     "float: Purity in [0, 1]. 1.0 means each cluster is pure."),
    ("v_measure", "V-Measure: harmonic mean of homogeneity and completeness.", "float: V-measure in [0, 1]."),
    ("homogeneity", "Homogeneity: each cluster contains only members of a single class.",
     "float: Homogeneity in [0, 1]."),
    ("completeness", "Completeness: all members of a class are assigned to the same cluster.",
     "float: Completeness in [0, 1]."),
    ("fowlkes_mallows", "Fowlkes-Mallows Index: geometric mean of pairwise precision and recall.",
     "float: FMI in [0, 1]. 1.0 means identical clusterings."),
])
def test_docstrings(name, summary, returns):
    function = getattr(tavrel, name)
    assert function.__text_signature__ == "(labels_true, labels_pred)"
    assert function.__doc__ == (
        f"{summary}\n\nArgs:\n"
        "    labels_true: Cluster assignments. Accepts numpy int array or list[int].\n"
        "    labels_pred: Cluster assignments. Accepts numpy int array or list[int].\n"
        f"\nReturns:\n    {returns}")


def test_without_numpy_even_lists_end_in_the_panic_exception():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        sys.modules['numpy'] = None
        import tavrel
        try:
            tavrel.ari([0])
        except TypeError as e:
            assert 'missing 1 required' in str(e)
        try:
            tavrel.ari([0, 1], [0, 1])
        except BaseException as e:
            assert type(e).__name__ == 'PanicException', type(e)
            assert str(e).startswith('Failed to access NumPy array API capsule'), str(e)
        else:
            raise AssertionError('no panic')
        print('ok')
    """)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_calls_that_reuse_working_memory_score_as_fresh_ones():
    # Each thread keeps its label copies and table memory between calls: a large call, one that fails
    # halfway through converting, and calls of other shapes must leave nothing that changes a later score.
    rng = np.random.default_rng(17)
    small = (rng.integers(0, 30, 500), rng.integers(0, 7, 500))
    large = (rng.integers(0, 3000, 200_000), rng.integers(0, 40, 200_000))
    hashed = (rng.integers(0, 5, 300).astype(np.uint64) << np.uint64(60), rng.integers(0, 900, 300))
    first = {name: [getattr(tavrel, name)(*pair) for pair in (small, hashed)] for name in SCORES}
    for name in SCORES:
        getattr(tavrel, name)(*large)
        with pytest.raises(ValueError):
            getattr(tavrel, name)(large[0], np.array([1, -1] * 100_000))
        assert [getattr(tavrel, name)(*pair) for pair in (small, hashed)] == first[name]
        assert getattr(tavrel, name)(small[0].tolist(), small[1].tolist()) == first[name][0]


def test_a_score_called_while_another_converts_its_labels():
    # An item's __index__ that scores other labels runs in the middle of the outer call's conversion,
    # on the same thread: the inner call may not take the outer call's buffers.
    inner_labels = (np.arange(1000) % 7, np.arange(1000) % 5)
    expected_inner = tavrel.nmi(*inner_labels)
    seen = []

    class Scoring:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            seen.append(tavrel.nmi(*inner_labels))
            return self.value

    labels_true = np.arange(2000) % 11
    labels_pred = [Scoring(int(v)) for v in np.arange(2000) % 3]
    assert tavrel.nmi(labels_true, labels_pred) == tavrel.nmi(labels_true, np.arange(2000) % 3)
    assert seen == [expected_inner] * 2000


def test_labels_true_changed_while_labels_pred_converts_scores_as_read():
    # Contiguous int64 arrays are read where they lie only when no Python code can run before the score
    # returns; here an item's __index__ writes labels far out of range into labels_true after it was read.
    labels_true = np.arange(3000, dtype=np.int64) % 13
    expected = {name: getattr(tavrel, name)(labels_true, np.arange(3000) % 4) for name in SCORES}

    class Changing:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            labels_true[:] = 10**15 + self.value
            return self.value

    for name in SCORES:
        labels_true[:] = np.arange(3000) % 13
        labels_pred = [Changing(int(v)) for v in np.arange(3000) % 4]
        assert getattr(tavrel, name)(labels_true, labels_pred) == expected[name]
