"""Dendrogram: cuts of merge histories, the class's Python conventions, argument errors and bad histories."""
import math
import random
import weakref

import pytest

import tavrel
from tavrel import Dendrogram

np = pytest.importorskip("numpy")

NAN = float("nan")
INF = float("inf")
FOUR = [(0, 1, 0.5, 2), (2, 3, 0.7, 2), (4, 5, 1.2, 4)]


@pytest.fixture
def four():
    return Dendrogram(FOUR, 4)


@pytest.mark.parametrize("merges, n, threshold, expected", [
    (FOUR, 4, 1.0, [0, 0, 1, 1]),
    (FOUR, 4, 0.7, [0, 0, 1, 1]),  # a distance equal to the threshold is applied
    (FOUR, 4, 2.0, [0, 0, 0, 0]),
    (FOUR, 4, 0.1, [0, 1, 2, 3]),
    (FOUR, 4, NAN, [0, 0, 0, 0]),
    (FOUR, 4, INF, [0, 0, 0, 0]),
    (FOUR, 4, -INF, [0, 1, 2, 3]),
    ([(0, 1, 0.5, 2)], 3, 1.0, [1, 1, 0]),  # the unmerged item comes before the merged pair
    ([(0, 1, 2.0, 2), (2, 3, 0.5, 2)], 4, 1.0, [0, 1, 2, 3]),  # stops at the first merge above
    ([(0, 1, NAN, 2), (1, 2, 9.0, 3)], 3, 1.0, [1, 1, 0]),  # a NaN distance is applied
    ([(0, 1, 0.5, 2), (0, 1, 0.6, 2)], 2, 1.0, [0, 0]),  # the same pair twice
    ([(0, 0, 0.5, 1), (0, 0, 0.6, 1)], 1, 1.0, [0]),  # more merges than items
    ([(1, 2, 0.5, 2), (0, 3, 0.6, 3), (5, 6, 0.7, 2), (4, 7, 0.8, 5)], 5, 0.65, [2, 1, 1, 2, 0]),
    ([], 0, 1.0, []),
    ([], 3, 1.0, [0, 1, 2]),
])
def test_cut_at_distance(merges, n, threshold, expected):
    labels = Dendrogram(merges, n).cut_at_distance(threshold)
    assert labels.dtype == np.int64
    assert labels.tolist() == expected


@pytest.mark.parametrize("merges, n, k, expected", [
    (FOUR, 4, 2, [0, 0, 1, 1]),
    (FOUR, 4, 1, [0, 0, 0, 0]),
    (FOUR, 4, 3, [2, 2, 0, 1]),
    (FOUR, 4, 4, [0, 1, 2, 3]),
    (FOUR, 4, 0, [0, 1, 2, 3]),
    (FOUR, 4, 5, [0, 1, 2, 3]),
    (FOUR, 4, 2**64 - 1, [0, 1, 2, 3]),
    # Ties at the chosen distance are applied too: two clusters where three were asked for.
    ([(0, 1, 0.5, 2), (2, 3, 0.5, 2), (4, 5, 1.0, 4)], 4, 3, [0, 0, 1, 1]),
    # Too few merges: all of them are applied, up to an infinite distance.
    ([(0, 1, 0.5, 2), (2, 3, INF, 2)], 4, 1, [2, 2, 0, 1]),
    # k == n cuts at 0.0, which still applies merges at a distance of zero.
    ([(0, 1, 0.0, 2), (2, 3, 1.0, 3)], 3, 3, [1, 1, 0]),
    ([], 0, 1, []),
])
def test_cut_to_k(merges, n, k, expected):
    labels = Dendrogram(merges, n).cut_to_k(k)
    assert labels.dtype == np.int64
    assert labels.tolist() == expected


def test_accessors(four):
    assert (four.n_items, four.n_merges, len(four)) == (4, 3, 3)
    assert repr(four) == "Dendrogram(n_items=4, n_merges=3)"
    distances = four.distances()
    assert distances.dtype == np.float64
    assert distances.tolist() == [0.5, 0.7, 1.2]


def test_empty_history():
    d = Dendrogram([], 0)
    assert (d.n_items, d.n_merges, len(d), repr(d)) == (0, 0, 0, "Dendrogram(n_items=0, n_merges=0)")
    for result in (d.cut_to_k(1), d.cut_at_distance(0.0), d.distances()):
        assert result.shape == (0,)


def test_results_are_independent(four):
    first = four.cut_at_distance(1.0)
    second = four.cut_at_distance(1.0)
    distances = four.distances()
    assert first.flags.writeable and distances.flags.writeable
    first[:] = 7
    distances[:] = -1.0
    assert second.tolist() == [0, 0, 1, 1]
    assert four.cut_at_distance(1.0).tolist() == [0, 0, 1, 1]
    assert four.distances().tolist() == [0.5, 0.7, 1.2]
    assert (four.n_items, four.n_merges) == (4, 3)


def test_history_is_stored_unchecked():
    # Ids beyond the items, unsorted and NaN distances and odd sizes are all accepted as given.
    d = Dendrogram([(7, 99, NAN, 0), (0, 1, -1.0, 10**19), (2**64 - 1, 0, 0.5, 1)], 2)
    assert (d.n_items, len(d)) == (2, 3)
    assert [x if x == x else "nan" for x in d.distances().tolist()] == ["nan", -1.0, 0.5]


def test_large_item_count_allocates_nothing_until_a_cut():
    d = Dendrogram([(0, 1, 0.5, 2)], 2**62)
    assert repr(d) == f"Dendrogram(n_items={2**62}, n_merges=1)"
    with pytest.raises(MemoryError):
        d.cut_at_distance(1.0)
    with pytest.raises(MemoryError):
        d.cut_to_k(0)


def test_integer_and_float_protocols():
    class Index:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    d = Dendrogram([(True, Index(0), 1, Index(2))], Index(2))
    assert d.cut_at_distance(np.float32(1.0)).tolist() == [0, 0]
    assert d.cut_to_k(np.int64(2)).tolist() == [0, 1]
    assert d.cut_to_k(True).tolist() == [0, 0]


def test_reentrant_calls_share_the_object(four):
    # Reading members take shared borrows, so an argument converted during one may use the object.
    class Reentrant:
        def __index__(self):
            assert four.cut_to_k(1).tolist() == [0, 0, 0, 0]
            return len(four) - 1

        def __float__(self):
            assert repr(four) == "Dendrogram(n_items=4, n_merges=3)"
            return 1.0

    assert four.cut_to_k(Reentrant()).tolist() == [0, 0, 1, 1]
    assert four.cut_at_distance(Reentrant()).tolist() == [0, 0, 1, 1]


class TestClassConventions:
    def test_names(self):
        assert Dendrogram.__module__ == "builtins"
        assert Dendrogram.__name__ == Dendrogram.__qualname__ == "Dendrogram"
        assert tavrel.__all__.index("Dendrogram") == tavrel.__all__.index("summing_matrix_from_tree") + 1

    def test_signatures_and_docstrings(self):
        assert Dendrogram.__text_signature__ == "(merges, n_items)"
        assert Dendrogram.__doc__.startswith("Dendrogram from hierarchical clustering merge history.\n\n")
        assert Dendrogram.__doc__.endswith("    n_items: Number of original (leaf) items.")
        assert Dendrogram.cut_to_k.__text_signature__ == "($self, k)"
        assert Dendrogram.cut_at_distance.__text_signature__ == "($self, threshold)"
        assert Dendrogram.distances.__text_signature__ == "($self)"
        assert Dendrogram.cut_to_k.__doc__.startswith("Cut the dendrogram to produce exactly k clusters.")
        assert Dendrogram.distances.__doc__ == (
            "Merge distances in order.\n\nReturns:\n    numpy.ndarray: Distance at each merge step, dtype float64.")
        assert Dendrogram.n_items.__doc__ == "Number of original (leaf) items."
        assert Dendrogram.n_merges.__doc__ == "Number of merge operations recorded."

    def test_no_subclass(self):
        with pytest.raises(TypeError):
            type("Sub", (Dendrogram,), {})

    @pytest.mark.parametrize("name", ["n_items", "n_merges", "other"])
    def test_no_attribute_assignment(self, four, name):
        with pytest.raises(AttributeError):
            setattr(four, name, 1)
        if name != "other":
            with pytest.raises(AttributeError):
                delattr(four, name)
        assert (four.n_items, four.n_merges) == (4, 3)

    def test_no_dict_or_weak_references(self, four):
        assert not hasattr(four, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(four)

    def test_self_cast(self):
        with pytest.raises(TypeError):
            Dendrogram.cut_to_k(5, 1)
        with pytest.raises(TypeError):
            Dendrogram.n_items.__get__(3, int)


@pytest.mark.parametrize("call, error, message", [
    (lambda: Dendrogram(), TypeError,
     "Dendrogram.__new__() missing 2 required positional arguments: 'merges' and 'n_items'"),
    (lambda: Dendrogram([]), TypeError,
     "Dendrogram.__new__() missing 1 required positional argument: 'n_items'"),
    (lambda: Dendrogram([(0, 1, 0.5, 2)], 2, 3), TypeError,
     "Dendrogram.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: Dendrogram([], 2, merges=[]), TypeError,
     "Dendrogram.__new__() got multiple values for argument 'merges'"),
    (lambda: Dendrogram([], n=2), TypeError, "Dendrogram.__new__() got an unexpected keyword argument 'n'"),
    (lambda: Dendrogram([(0, 1, 0.5)], 2), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (lambda: Dendrogram([[0, 1, 0.5, 2]], 2), TypeError,
     "argument 'merges': 'list' object is not an instance of 'tuple'"),
    (lambda: Dendrogram(5, 2), TypeError, "argument 'merges': 'int' object is not an instance of 'Sequence'"),
    (lambda: Dendrogram(None, 2), TypeError, "argument 'merges': 'None' is not an instance of 'Sequence'"),
    (lambda: Dendrogram([(0, 1, "x", 2)], 2), TypeError, "argument 'merges': must be real number, not str"),
    (lambda: Dendrogram([], 2.5), TypeError,
     "argument 'n_items': 'float' object cannot be interpreted as an integer"),
    (lambda: Dendrogram(FOUR, 4).cut_to_k(), TypeError,
     "Dendrogram.cut_to_k() missing 1 required positional argument: 'k'"),
    (lambda: Dendrogram(FOUR, 4).cut_to_k(1, 2), TypeError,
     "Dendrogram.cut_to_k() takes 1 positional arguments but 2 were given"),
    (lambda: Dendrogram(FOUR, 4).cut_to_k(k=1, n=2), TypeError,
     "Dendrogram.cut_to_k() got an unexpected keyword argument 'n'"),
    (lambda: Dendrogram(FOUR, 4).cut_to_k("2"), TypeError,
     "argument 'k': 'str' object cannot be interpreted as an integer"),
    (lambda: Dendrogram(FOUR, 4).cut_at_distance(threshold=None), TypeError,
     "argument 'threshold': must be real number, not NoneType"),
    (lambda: Dendrogram(FOUR, 4).cut_at_distance(1.0, threshold=1.0), TypeError,
     "Dendrogram.cut_at_distance() got multiple values for argument 'threshold'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message


@pytest.mark.parametrize("call", [
    lambda: Dendrogram([(0, -1, 0.5, 2)], 2),
    lambda: Dendrogram([(0, 1, 0.5, 2**64)], 2),
    lambda: Dendrogram([], -1),
    lambda: Dendrogram(FOUR, 4).cut_to_k(-1),
    lambda: Dendrogram(FOUR, 4).cut_at_distance(10**400),
])
def test_overflow_is_not_reworded(call):
    with pytest.raises(OverflowError) as caught:
        call()
    assert not str(caught.value).startswith("argument")


def test_keywords_are_accepted():
    d = Dendrogram(n_items=4, merges=FOUR)
    assert d.cut_to_k(k=2).tolist() == d.cut_at_distance(threshold=1.0).tolist() == [0, 0, 1, 1]


@pytest.mark.parametrize("merges, n, message", [
    # Two entries that point at each other: following them would never end.
    ([(0, 3, 0.5, 2), (2, 1, 0.6, 2)], 2,
     "merge 1 (2, 1) closes a cycle: the cluster 3 it creates already belongs to one of the clusters it joins"),
    ([(0, 1, 0.5, 2), (2, 4, 0.6, 2)], 2,
     "merge 1 (2, 4) names cluster 4, which does not exist at that point (ids must be below 4)"),
    ([(0, 2**64 - 1, 0.5, 2)], 3,
     "merge 0 (0, 18446744073709551615) names cluster 18446744073709551615, which does not exist at that "
     "point (ids must be below 6)"),
    ([(0, 0, 0.5, 1)], 0, "merge 0 (0, 0) names cluster 0, which does not exist at that point (ids must be below 0)"),
])
def test_bad_histories_raise(merges, n, message):
    d = Dendrogram(merges, n)
    for threshold in (1.0, NAN):
        with pytest.raises(ValueError) as caught:
            d.cut_at_distance(threshold)
        assert str(caught.value) == message
    # A bad merge that the cut never reaches does no harm.
    assert len(d.cut_at_distance(0.1)) == n


def test_random_bad_histories_never_hang_or_crash():
    rng = random.Random(7)
    for _ in range(2000):
        n = rng.randrange(6)
        merges = [(rng.randrange(3 * n + 4), rng.randrange(3 * n + 4), rng.random(), 1)
                  for _ in range(rng.randrange(2 * n + 3))]
        d = Dendrogram(merges, n)
        try:
            labels = d.cut_at_distance(rng.random() * 1.2)
        except ValueError:
            continue
        assert len(labels) == n
        assert sorted(set(labels.tolist())) == list(range(len(set(labels.tolist()))))


def _canonical(labels):
    first_seen = {}
    return [first_seen.setdefault(int(label), len(first_seen)) for label in labels]


@pytest.mark.parametrize("method", ["single", "complete", "average", "ward"])
def test_cuts_agree_with_scipy(method):
    hierarchy = pytest.importorskip("scipy.cluster.hierarchy")
    rng = np.random.default_rng(len(method))
    for n in (2, 7, 60, 400):
        points = rng.normal(size=(n, 3))
        linkage = hierarchy.linkage(points, method=method)
        d = Dendrogram([(int(a), int(b), float(h), int(s)) for a, b, h, s in linkage], n)
        heights = linkage[:, 2]
        for threshold in (0.0, *np.quantile(heights, [0.1, 0.5, 0.9]), heights[n // 2 - 1], math.inf):
            expected = hierarchy.fcluster(linkage, threshold, criterion="distance")
            assert _canonical(d.cut_at_distance(threshold)) == _canonical(expected)
        for k in sorted({1, 2, 3, n // 2, n - 1, n} & set(range(1, n + 1))):
            expected = hierarchy.fcluster(linkage, k, criterion="maxclust")
            labels = d.cut_to_k(k)
            assert _canonical(labels) == _canonical(expected)
            assert len(set(labels.tolist())) == k
