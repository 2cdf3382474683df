"""Forecast reconciliation: the closed-form results, the conversion of its arguments, its errors."""
import math
from fractions import Fraction

import numpy as np
import pytest

import reconcile_oracle as oracle
import tavrel

STAR2 = [[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]]


def closed_form(s, y, method="ols", weights=None, covariance=None):
    """S (S^T W^-1 S)^-1 S^T W^-1 y through NumPy's solver."""
    s = np.asarray(s, dtype=float)
    y = np.asarray(y, dtype=float)
    if method == "ols":
        sw, yw = s, y
    elif method == "wls":
        w = np.asarray(weights, dtype=float)
        sw, yw = s / w[:, None], y / w
    else:
        sw, yw = np.linalg.solve(covariance, s), np.linalg.solve(covariance, y)
    return s @ np.linalg.solve(s.T @ sw, s.T @ yw)


def random_tree(rng, n):
    clusters, merges = list(range(n)), []
    while len(clusters) > 1:
        a, b = sorted(rng.choice(len(clusters), 2, replace=False))
        merges.append((clusters[a], clusters[b], float(len(merges)), 2))
        clusters = clusters[:a] + clusters[a + 1:b] + clusters[b + 1:] + [n + len(merges) - 1]
    return tavrel.summing_matrix_from_tree(merges, n)


@pytest.mark.parametrize("y, kwargs, expected", [
    ([10, 6, 3], {}, [29 / 3, 19 / 3, 10 / 3]),
    ([10, 4, 5], {"method": "ols"}, [29 / 3, 13 / 3, 16 / 3]),
    ([10, 4, 5], {"method": "wls", "weights": [2, 1, 1]}, [9.5, 4.25, 5.25]),
    ([10, 4, 5], {"method": "wls", "weights": [1, 1, 1]}, [29 / 3, 13 / 3, 16 / 3]),
    ([10, 4, 5], {"method": "mint", "covariance": np.diag([2.0, 1.0, 1.0])}, [9.5, 4.25, 5.25]),
    # Negative weights enter unchanged: W^-1 = diag(-1, 1, 1).
    ([10, 4, 5], {"method": "wls", "weights": [-1, 1, 1]}, [11.0, 5.0, 6.0]),
    # Coherent forecasts come back unchanged.
    ([9, 4, 5], {}, [9, 4, 5]),
    ([9, 4, 5], {"method": "wls", "weights": [3, 2, 1]}, [9, 4, 5]),
    ([9, 4, 5], {"method": "mint", "covariance": [[2, 1, 0], [1, 2, 0], [0, 0, 1]]}, [9, 4, 5]),
])
def test_star_examples(y, kwargs, expected):
    result = tavrel.reconcile(STAR2, y, **kwargs)
    assert result.dtype == np.float64 and result.shape == (3,)
    np.testing.assert_allclose(result, expected, rtol=1e-12)
    assert result[0] == pytest.approx(result[1] + result[2], rel=1e-12)


def hierarchy(shape, rng, n):
    if shape == "star":
        return tavrel.simple_star_matrix(n)
    if shape == "tree":
        return random_tree(rng, n)
    if shape == "scaled":  # no unit rows: solved through the normal equations
        return 2.0 * random_tree(rng, n)
    if shape == "shuffled":  # rows in any order, a duplicated aggregate and a zero row
        s = random_tree(rng, n)
        s = np.vstack([s, s[-1], np.zeros(n)])
        return s[rng.permutation(len(s))]
    # "crossed": more aggregates than bottom series
    groups = [rng.integers(0, 2, n).astype(float) for _ in range(2 * n)]
    return np.vstack([np.ones(n)] + groups + [np.eye(n)])


@pytest.mark.parametrize("shape", ["star", "tree", "scaled", "shuffled", "crossed"])
@pytest.mark.parametrize("method", ["ols", "wls", "mint"])
def test_random_hierarchies_match_numpy_and_are_coherent(shape, method):
    rng = np.random.default_rng(11)
    n = 25
    s = hierarchy(shape, rng, n)
    m = s.shape[0]
    y = rng.normal(100.0, 20.0, m)
    kwargs = {}
    if method == "wls":
        kwargs["weights"] = rng.uniform(0.5, 3.0, m)
    elif method == "mint":
        a = rng.normal(size=(m, m))
        kwargs["covariance"] = a @ a.T / m + np.eye(m)
    result = tavrel.reconcile(s, y, method, **kwargs)
    expected = closed_form(s, y, method, **kwargs)
    np.testing.assert_allclose(result, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    bottom = np.linalg.lstsq(s, result, rcond=None)[0]
    np.testing.assert_allclose(result, s @ bottom, rtol=1e-9, atol=1e-9 * np.abs(result).max())


def test_result_is_a_fresh_writeable_array():
    first = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0])
    second = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0])
    assert first is not second and not np.shares_memory(first, second)
    assert first.flags.writeable and first.flags.c_contiguous and not first.flags.owndata
    first[:] = 0.0
    np.testing.assert_allclose(second, [29 / 3, 13 / 3, 16 / 3])


def test_keywords_and_numpy_weights():
    result = tavrel.reconcile(covariance=None, weights=np.array([2.0, 1.0, 1.0]), method="wls",
                              base_forecasts=np.array([10.0, 4.0, 5.0]), summing_matrix=np.array(STAR2))
    np.testing.assert_allclose(result, [9.5, 4.25, 5.25])


@pytest.mark.parametrize("s, y, expected", [
    ([], [], []),                # 0 x 0
    ([[]], [1.0], [0.0]),        # 1 x 0: no bottom series reconciles to zero
    ([[], []], [1.0, 2.0], [0.0, 0.0]),
    (np.zeros((0, 3), dtype=np.float32), [], []),  # read as a sequence: no rows gives 0 x 0
])
def test_empty_matrices(s, y, expected):
    np.testing.assert_array_equal(tavrel.reconcile(s, y), expected)


@pytest.mark.parametrize("s", [np.zeros((0, 3)), np.zeros((2, 3), order="F")[:0]])
def test_float64_array_without_rows_keeps_its_columns(s):
    # 0 x 3 has three bottom series and no information about them.
    with pytest.raises(RuntimeError, match=r"^singular matrix: S\^T W\^-1 S has rank 0 of 3$"):
        tavrel.reconcile(s, [])


def _views():
    base = np.arange(1.0, 25.0).reshape(6, 4) % 5 + np.eye(6, 4)
    structured = np.zeros((3, 2), dtype=[("a", "i4"), ("f", "f8")])
    structured["f"] = [[1, 1], [1, 0], [0, 1]]
    readonly = np.array(STAR2)
    readonly.flags.writeable = False
    return [
        np.asfortranarray(STAR2),
        np.array(STAR2).T.copy().T,
        np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 0.0], [1.0, 0.0, 1.0]]).T,
        base[::2, 1:3],
        base[::-2, ::-1][:, 1:3],
        readonly,
        structured["f"],
    ]


@pytest.mark.parametrize("view", _views())
def test_any_array_layout_reads_the_indexed_values(view):
    y = np.array([10.0, 4.0, 5.0])
    dense = np.array(view, dtype=float)
    np.testing.assert_array_equal(tavrel.reconcile(view, y), tavrel.reconcile(dense, y))


def test_vector_views_and_other_dtypes():
    ys = np.array([5.0, 0.0, 4.0, 0.0, 10.0])
    expected = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0])
    np.testing.assert_array_equal(tavrel.reconcile(STAR2, ys[::-2]), expected)
    repeated = np.broadcast_to(np.array(7.0), (3,))  # a zero stride
    np.testing.assert_array_equal(tavrel.reconcile(STAR2, repeated), tavrel.reconcile(STAR2, [7.0] * 3))
    np.testing.assert_array_equal(tavrel.reconcile(STAR2, np.array([10, 4, 5], dtype=np.int32)), expected)
    np.testing.assert_array_equal(tavrel.reconcile(STAR2, (10, 4, 5)), expected)
    np.testing.assert_array_equal(tavrel.reconcile(STAR2, b"\x0a\x04\x05"), expected)
    np.testing.assert_array_equal(tavrel.reconcile(np.array(STAR2, dtype=np.float32), [10, 4, 5]), expected)
    np.testing.assert_array_equal(tavrel.reconcile(np.array(STAR2, dtype=">f8"), [10, 4, 5]), expected)
    np.testing.assert_array_equal(tavrel.reconcile(np.array(STAR2, dtype=bool), [10, 4, 5]), expected)


def test_multi_column_inputs_equal_columnwise():
    rng = np.random.default_rng(3)
    s = random_tree(rng, 6)
    for _ in range(3):
        y = rng.normal(size=s.shape[0])
        np.testing.assert_allclose(tavrel.reconcile(s, y), closed_form(s, y), rtol=1e-10)


@pytest.mark.parametrize("kwargs, error, message", [
    # method: a text only; the default applies only when omitted.
    ({"method": None}, TypeError, "argument 'method': 'None' is not an instance of 'str'"),
    ({"method": 3}, TypeError, "argument 'method': 'int' object is not an instance of 'str'"),
    ({"method": "OLS"}, ValueError, "unknown method 'OLS', expected 'ols', 'wls', or 'mint'"),
    ({"method": " ols"}, ValueError, "unknown method ' ols', expected 'ols', 'wls', or 'mint'"),
    ({"method": ""}, ValueError, "unknown method '', expected 'ols', 'wls', or 'mint'"),
    # the message carries the whole text, past an embedded NUL
    ({"method": "ols\x00"}, ValueError, "unknown method 'ols\x00', expected 'ols', 'wls', or 'mint'"),
    ({"method": "wls"}, ValueError, "weights required for wls"),
    ({"method": "wls", "weights": None}, ValueError, "weights required for wls"),
    ({"method": "wls", "weights": [1, 1]}, ValueError, "weights length 2 != m 3"),
    ({"method": "mint"}, ValueError, "covariance required for mint"),
    ({"method": "mint", "covariance": np.eye(2, 3)}, ValueError, "covariance shape 2x3 != 3x3"),
    ({"method": "mint", "covariance": [[1.0] * 4] * 3}, ValueError, "covariance shape 3x4 != 3x3"),
    # weights and covariance are converted even when the method ignores them.
    ({"weights": "abc"}, TypeError, "argument 'weights': a str cannot be converted"),
    ({"weights": 5}, TypeError, "argument 'weights': 'int' object is not an instance of 'Sequence'"),
    ({"weights": [1, "x", 1]}, TypeError, "argument 'weights': must be real number, not str"),
    ({"covariance": [[1.0, 2.0], [1.0]]}, ValueError, "row 1 has length 1, expected 2"),
    ({"covariance": "abc"}, TypeError, "a str cannot be converted"),
])
def test_method_weights_and_covariance_errors(kwargs, error, message):
    with pytest.raises(error) as caught:
        tavrel.reconcile(STAR2, [10.0, 4.0, 5.0], **kwargs)
    assert type(caught.value) is error
    assert str(caught.value).startswith(message)


def test_unused_payloads_are_dropped_unchecked():
    expected = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0])
    np.testing.assert_array_equal(tavrel.reconcile(STAR2, [10.0, 4.0, 5.0], weights=[1, 0, 2, 3]), expected)
    wls = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0], "wls", [2, 1, 1], covariance=[[1.0]])
    np.testing.assert_allclose(wls, [9.5, 4.25, 5.25])
    mint = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0], "mint", [0.0], np.diag([2.0, 1.0, 1.0]))
    np.testing.assert_allclose(mint, [9.5, 4.25, 5.25])


def test_errors_that_pass_unreworded():
    with pytest.raises(OverflowError):
        tavrel.reconcile(STAR2, [1.0, 2.0, 3.0], weights=[10**400])
    with pytest.raises(UnicodeEncodeError):
        tavrel.reconcile(STAR2, [1.0, 2.0, 3.0], method="\udc80")


@pytest.mark.parametrize("s, y, error, message", [
    ("abc", [1.0], TypeError, "a str cannot be converted"),
    (["ab", "cd"], [1.0, 2.0], TypeError, "a str cannot be converted"),
    (None, [1.0], TypeError, "'None' is not an instance of 'Sequence'"),
    (5, [1.0], TypeError, "'int' object is not an instance of 'Sequence'"),
    ({1: 2}, [1.0], TypeError, "'dict' object is not an instance of 'Sequence'"),
    ([[1.0], 2.0], [1.0, 2.0], TypeError, "'float' object is not an instance of 'Sequence'"),
    (np.array([1.0, 2.0]), [1.0, 2.0], TypeError, "'float64' object is not an instance of 'Sequence'"),
    ([[1.0, 1.0], [1.0]], [1.0, 2.0], ValueError, "row 1 has length 1, expected 2"),
    ([[], [1.0]], [1.0, 2.0], ValueError, "row 1 has length 1, expected 0"),
    # Every row is converted before lengths are compared.
    ([[1.0, 1.0], [1.0], [1.0, "x"]], [1.0, 2.0, 3.0], TypeError, "must be real number, not str"),
    (STAR2, "abc", TypeError, "a str cannot be converted"),
    (STAR2, ["a", "b", "c"], TypeError, "must be real number, not str"),
    (STAR2, 5.0, TypeError, "'float' object is not an instance of 'Sequence'"),
    (STAR2, None, TypeError, "'None' is not an instance of 'Sequence'"),
    (STAR2, [1.0, 2.0], RuntimeError, "shape mismatch: expected 3 rows, actual 2 rows"),
    (STAR2, np.ones(4), RuntimeError, "shape mismatch: expected 3 rows, actual 4 rows"),
])
def test_matrix_and_vector_errors(s, y, error, message):
    with pytest.raises(error) as caught:
        tavrel.reconcile(s, y)
    assert type(caught.value) is error
    assert str(caught.value) == message or (error is TypeError and str(caught.value).startswith(message))
    assert not str(caught.value).startswith("argument")


def test_conversion_order():
    # A bad matrix is reported before an unknown method; a bad method text before the matrix.
    with pytest.raises(TypeError, match="^a str cannot be converted"):
        tavrel.reconcile("abc", [1.0], method="xyz")
    with pytest.raises(TypeError, match="^argument 'method'"):
        tavrel.reconcile("abc", [1.0], method=None)
    with pytest.raises(TypeError, match="^argument 'weights'"):
        tavrel.reconcile("abc", [1.0], weights="w")
    # The row mismatch comes from the library, after the method has been parsed.
    with pytest.raises(ValueError, match="^weights length 3 != m 2$"):
        tavrel.reconcile([[1.0], [1.0]], [1.0, 2.0, 3.0], "wls", [1, 1, 1])
    with pytest.raises(RuntimeError, match=r"^shape mismatch: expected 2 rows, actual 3 rows$"):
        tavrel.reconcile([[1.0], [1.0]], [1.0, 2.0, 3.0], "wls", [1, 1])


@pytest.mark.parametrize("args, message", [
    ((), "reconcile() missing 2 required positional arguments: 'summing_matrix' and 'base_forecasts'"),
    ((STAR2,), "reconcile() missing 1 required positional argument: 'base_forecasts'"),
    ((STAR2, [1, 2, 3], "ols", None, None, 6),
     "reconcile() takes from 2 to 5 positional arguments but 6 were given"),
])
def test_argument_matching(args, message):
    with pytest.raises(TypeError) as caught:
        tavrel.reconcile(*args)
    assert str(caught.value) == message
    with pytest.raises(TypeError, match=r"^reconcile\(\) got an unexpected keyword argument 'weight'$"):
        tavrel.reconcile(STAR2, [1, 2, 3], weight=[1, 1, 1])


@pytest.mark.parametrize("s, kwargs, message", [
    # An all-zero column: S^T S is singular.
    ([[1.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], {}, "singular matrix: S^T W^-1 S has rank 2 of 3"),
    ([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0]], {"method": "wls", "weights": [1, 2, 3]},
     "singular matrix: S^T W^-1 S has rank 1 of 2"),
    # Negative weights can cancel: W^-1 = diag(-1/2, 1, 1) with either form of the same hierarchy.
    (STAR2, {"method": "wls", "weights": [-2, 1, 1]}, "singular matrix: S^T W^-1 S has rank 1 of 2"),
    (2 * np.array(STAR2), {"method": "wls", "weights": [-2, 1, 1]}, "singular matrix: S^T W^-1 S has rank 1 of 2"),
    (STAR2, {"method": "mint", "covariance": np.diag([1.0, 0.0, 1.0])},
     "singular matrix: covariance has rank 2 of 3"),
    (STAR2, {"method": "mint", "covariance": np.ones((3, 3))}, "singular matrix: covariance has rank 1 of 3"),
    # Two equal columns, weighted: exact elimination shows the rank where rounding cannot.
    ([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0]], {"method": "mint", "covariance": np.diag([1.0, 2.0, 3.0])},
     "singular matrix: S^T W^-1 S has rank 1 of 2"),
])
def test_singular_systems_raise_instead_of_returning_non_finite(s, kwargs, message):
    with pytest.raises(RuntimeError) as caught:
        tavrel.reconcile(s, [10.0, 4.0, 5.0], **kwargs)
    assert str(caught.value) == message


def test_nearly_singular_systems_still_compute():
    tiny = np.finfo(float).tiny * 4
    result = tavrel.reconcile(STAR2, [10.0, 4.0, 5.0], "mint", covariance=np.diag([1.0, tiny, 1.0]))
    assert np.all(np.isfinite(result))
    assert result[1] == pytest.approx(4.0)


@pytest.mark.parametrize("weights, message", [
    ([1.0, 0.0, 1.0], "weight 1 is 0.0, expected a finite non-zero value"),
    ([1.0, 1.0, -0.0], "weight 2 is -0.0, expected a finite non-zero value"),
    ([math.inf, 0.0, 1.0], "weight 0 is inf, expected a finite non-zero value"),
    ([1.0, -math.inf, 1.0], "weight 1 is -inf, expected a finite non-zero value"),
    ([1.0, 2.0, math.nan], "weight 2 is nan, expected a finite non-zero value"),
])
def test_zero_or_non_finite_weights_raise(weights, message):
    with pytest.raises(ValueError) as caught:
        tavrel.reconcile(STAR2, [10.0, 4.0, 5.0], "wls", weights)
    assert str(caught.value) == message


@pytest.mark.parametrize("s, y, kwargs", [
    (STAR2, [math.nan, 4.0, 5.0], {}),
    ([[1.0, math.nan], [1.0, 0.0], [0.0, 1.0]], [10.0, 4.0, 5.0], {}),
    (STAR2, [10.0, 4.0, 5.0], {"method": "mint", "covariance": np.diag([1.0, math.nan, 1.0])}),
])
def test_nan_input_flows_through_without_a_singular_error(s, y, kwargs):
    assert np.all(np.isnan(tavrel.reconcile(s, y, **kwargs)))


@pytest.mark.parametrize("function, signature, first, last", [
    (tavrel.reconcile, "(summing_matrix, base_forecasts, method='ols', weights=None, covariance=None)",
     "Reconcile base forecasts to satisfy hierarchical constraints.",
     "    numpy.ndarray: Reconciled forecasts (m,)."),
    (tavrel.simple_star_matrix, "(n_leaves)",
     "Build a summing matrix for a simple 2-level hierarchy (1 root + n leaves).",
     "    numpy.ndarray: Summing matrix with shape (n_leaves + 1, n_leaves)."),
    (tavrel.summing_matrix_from_tree, "(merges, n_leaves)",
     "Build a summing matrix from a tree defined by parent-child merge history.",
     "        n_total = n_leaves + len(merges)."),
])
def test_signatures_and_docstrings(function, signature, first, last):
    import inspect
    assert str(inspect.signature(function)) == signature
    lines = function.__doc__.split("\n")
    assert lines[0] == first and lines[-1] == last


# Extreme but finite inputs, each on both routes: the structured one (a unit row for every bottom
# series) and the normal equations (no unit rows). Every call must give finite forecasts that the
# summing matrix sums up, or a clear exception; never the base forecasts or NaN. Where rescaling the
# weights or covariance by one factor leaves the problem unchanged, the answer must equal the one for
# moderate values.
DENSE2 = [[1.0, 1.0], [1.0, 0.5], [0.5, 1.0]]
HUGE_AGGREGATE = [[1e155, 1e155], [1.0, 0.0], [0.0, 1.0]]
HUGE_DENSE = [[1e155, 1e155], [1.0, 0.5], [0.5, 1.0]]
BEYOND_PRECISION = "singular matrix: S^T W^-1 S is singular to working precision"


def _star2000_case(scale):
    s = tavrel.simple_star_matrix(2000) * scale
    y = np.concatenate([[2100.0], np.ones(2000)])
    return s, y, {"method": "wls", "weights": np.full(2001, 1e305)}, {"method": "wls", "weights": np.full(2001, 1.0)}


@pytest.mark.parametrize("s, kwargs, reference, error", [
    (STAR2, {"method": "wls", "weights": [1e308] * 3}, {"method": "wls", "weights": [1.0] * 3}, None),
    (DENSE2, {"method": "wls", "weights": [1e308] * 3}, {"method": "wls", "weights": [1.0] * 3}, None),
    (STAR2, {"method": "mint", "covariance": np.eye(3) * 1e308}, {"method": "mint", "covariance": np.eye(3)}, None),
    (DENSE2, {"method": "mint", "covariance": np.eye(3) * 1e308}, {"method": "mint", "covariance": np.eye(3)}, None),
    ("star2000", None, None, None),
    ("scaled star2000", None, None, None),
    # Entries near the square root of the largest double, and a weight whose reciprocal overflows:
    # each system is of full rank, but its answer hangs on parts of its terms below their float64
    # rounding (an aggregate of 1e155 whose bottom series cancel to 1e-154; bottom series 2^-513
    # against a total of 1 once equilibrated), so the error bound cannot be met: refused as such,
    # never as rank-deficient.
    (HUGE_AGGREGATE, {}, None, BEYOND_PRECISION),
    (HUGE_DENSE, {}, None, BEYOND_PRECISION),
    (STAR2, {"method": "wls", "weights": [1e-309, 1.0, 1.0]}, None, BEYOND_PRECISION),
    (DENSE2, {"method": "wls", "weights": [1e-309, 1.0, 1.0]}, None, BEYOND_PRECISION),
    (DENSE2, {"method": "wls", "weights": [5e-324, 1.7e308, 1.0]}, None,
     "singular matrix: S^T W^-1 S has entries beyond the float64 range"),
])
def test_extreme_inputs_give_coherent_forecasts_or_a_clear_error(s, kwargs, reference, error):
    y = [10.0, 4.0, 5.0]
    if isinstance(s, str):
        s, y, kwargs, reference = _star2000_case(2.0 if s.startswith("scaled") else 1.0)
    s = np.asarray(s, dtype=float)
    if error is not None:
        with pytest.raises(RuntimeError) as caught:
            tavrel.reconcile(s, y, **kwargs)
        assert str(caught.value) == error
        return
    result = tavrel.reconcile(s, y, **kwargs)
    assert np.all(np.isfinite(result))
    assert not np.allclose(result, y)
    # The bottom-level values behind the result: read off the unit rows where S has them (least
    # squares cannot resolve the values under an aggregate of 1e155), else by least squares; the
    # large stars have a diagonal below their total.
    if len(s) > 3:
        bottom = result[1:] / s[1:].diagonal()
    elif (s[1:] == np.eye(2)).all():
        bottom = result[1:]
    else:
        bottom = np.linalg.lstsq(s, result, rcond=None)[0]
    scale = np.abs(s) @ np.abs(bottom) + np.abs(result)
    assert np.all(np.abs(s @ bottom - result) <= 1e-9 * scale)
    if reference is not None:
        np.testing.assert_allclose(result, tavrel.reconcile(s, y, **reference), rtol=1e-9)


def test_finite_inputs_never_give_non_finite_forecasts():
    # A pivot just above the smallest normal double keeps S^T W^-1 S formally regular, but the
    # solution overflows: reported as singular instead of returned as infinities.
    s = [[1.0, 1.0], [1.0, 1.0 + 2.0**-52], [1.0, 1.0]]
    with pytest.raises(RuntimeError, match="^singular matrix: S\\^T W\\^-1 S"):
        tavrel.reconcile(s, [1e300, -1e300, 1e300], "wls", [1.0, 1e-300, 1.0])


# Exact answers. Every float is a rational number, so S (S^T W^-1 S)^-1 S^T W^-1 y of the inputs as
# given is a rational number too; fractions.Fraction computes it without rounding.

def _solve_exact(a, b):
    """The solution of the regular system a x = b over Fractions."""
    return [row[0] for row in oracle.solve_regular(a, [[value] for value in b])]


def exact_reconcile(s, y, method="ols", weights=None, covariance=None):
    s = [[Fraction(v) for v in row] for row in np.asarray(s, dtype=float).tolist()]
    y = [Fraction(v) for v in np.asarray(y, dtype=float).tolist()]
    m, n = len(s), len(s[0])
    if method == "ols":
        weighted = [row[:] for row in s]  # W^-1 S
        weighted_y = y[:]
    elif method == "wls":
        weighted = [[v / Fraction(w) for v in row] for row, w in zip(s, weights)]
        weighted_y = [v / Fraction(w) for v, w in zip(y, weights)]
    else:
        c = [[Fraction(v) for v in row] for row in np.asarray(covariance, dtype=float).tolist()]
        columns = [_solve_exact(c, [s[i][j] for i in range(m)]) for j in range(n)]
        weighted = [[columns[j][i] for j in range(n)] for i in range(m)]
        weighted_y = _solve_exact(c, y)
    a = [[sum(s[k][i] * weighted[k][j] for k in range(m)) for j in range(n)] for i in range(n)]
    b = [sum(s[k][i] * weighted_y[k] for k in range(m)) for i in range(n)]
    x = _solve_exact(a, b)
    return [sum(s[i][j] * x[j] for j in range(n)) for i in range(m)]


SMALLEST_SUBNORMAL = Fraction(2.0**-1074)


def assert_close_to_exact(result, exact):
    """Each value within 1e-9 of its exact value, with room for rounding against the largest exact
    value where values cancel, and for a few units of the subnormal spacing."""
    floor = Fraction(1, 10**15) * max(abs(v) for v in exact) + 4 * SMALLEST_SUBNORMAL
    for got, want in zip(np.asarray(result).tolist(), exact):
        assert abs(Fraction(got) - want) <= Fraction(1, 10**9) * abs(want) + floor, (got, float(want))


STAR3 = tavrel.simple_star_matrix(3).tolist()
# Rows 0-3 are the leaves, 4 and 5 the pairs, 6 the total.
TREE4 = tavrel.summing_matrix_from_tree([(0, 1, 1.0, 2), (2, 3, 1.0, 2), (4, 5, 2.0, 4)], 4).tolist()
WIDE_AGGREGATE = [[1e-300] * 3, [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
WIDE_WEIGHTS = {"method": "wls", "weights": [1e-300, 1e300, 1e-300, 1e300]}


def _tiny_aggregate(e):
    return [[e, e], [1.0, 0.0], [0.0, 1.0]]


def _columns_doubled(s):
    """The same hierarchy without unit rows, so that the normal equations solve it."""
    return (2.0 * np.asarray(s)).tolist()


@pytest.mark.parametrize("s, y, kwargs, error", [
    # Weights that one shared factor cannot hold: the trusted total over tiny entries still counts.
    (WIDE_AGGREGATE, [5.0, 4.0, 6.0, 3.0], WIDE_WEIGHTS, None),
    (_columns_doubled(WIDE_AGGREGATE), [5.0, 4.0, 6.0, 3.0], WIDE_WEIGHTS, None),
    # A common factor of W, or of S, changes nothing, subnormal factors included.
    (STAR2, [3.0, 1.0, 1.0], {"method": "wls", "weights": [1e-310] * 3}, None),
    (_columns_doubled(STAR2), [3.0, 1.0, 1.0], {"method": "wls", "weights": [1e-310] * 3}, None),
    (STAR2, [3.0, 1.0, 1.0], {"method": "mint", "covariance": 1e-310 * np.eye(3)}, None),
    (_columns_doubled(STAR2), [3.0, 1.0, 1.0], {"method": "mint", "covariance": 1e-310 * np.eye(3)}, None),
    ((1e-310 * np.array(STAR2)).tolist(), [3.0, 1.0, 1.0], {}, None),
    # Aggregate rows far below 1, on the structured route and for every method.
    (_tiny_aggregate(1e-150), [3.0, 1.0, 1.0], {}, None),
    (_tiny_aggregate(1e-160), [3.0, 1.0, 1.0], {}, None),
    (_tiny_aggregate(1e-154), [3.0, 1.0, 1.0], {}, None),
    (_tiny_aggregate(1e-300), [3.0, 1.0, 1.0], {}, None),
    (_tiny_aggregate(1e-155), [3.0, 1.0, 1.0], {"method": "wls", "weights": [1.0, 1.0, 1.0]}, None),
    (_tiny_aggregate(1e-154), [3.0, 1.0, 1.0], {"method": "mint", "covariance": np.eye(3)}, None),
    # Variances of 1e300 and 1e-300 side by side: WLS and MinT with the same diagonal agree.
    (STAR2, [3.0, 1.0, 1.0], {"method": "wls", "weights": [1e300, 1e-300, 1e300]}, None),
    (STAR2, [3.0, 1.0, 1.0], {"method": "mint", "covariance": np.diag([1e300, 1e-300, 1e300])}, None),
    (_columns_doubled(STAR2), [3.0, 1.0, 1.0], {"method": "mint", "covariance": np.diag([1e300, 1e-300, 1e300])}, None),
    # Forecasts near the top of the range, whose sums overflow unless they are rescaled; an answer
    # beyond the range is refused.
    (STAR3, [1.2e308, 9e307, 9e307, 9e307], {}, None),
    (_columns_doubled(STAR3), [1.2e308, 9e307, 9e307, 9e307], {}, None),
    (STAR3, [1.5e308, 9e307, 9e307, 9e307], {}, "singular matrix: the reconciled forecasts have entries beyond the float64 range"),
    # A subnormal variance is a variance: the covariance is regular.
    (STAR2, [10.0, 4.0, 5.0], {"method": "mint", "covariance": np.diag([1.0, -1e-310, 1.0])}, None),
    # Subnormal forecasts.
    (STAR2, [3e-320, 1e-320, 1e-320], {}, None),
    (STAR2, [3e-320, 1e-320, 1e-320], {"method": "mint", "covariance": np.diag([2.0, 1.0, 1.0])}, None),
    # Trusted series whose own constraints conflict, beside untrusted ones 1e400 times less
    # trusted: M cannot hold both at once, and the answer would be incoherent.
    (TREE4, [1.0] * 7, {"method": "wls", "weights": [1e200] * 3 + [1e-200] * 4}, BEYOND_PRECISION),
    (TREE4, [1.0] * 7, {"method": "wls", "weights": [1e-200] * 4 + [1e200] * 3}, None),
    (TREE4, [2.0, 3.0, 1.0, 1.0, 6.0, 2.0, 7.0], {"method": "wls", "weights": [1e150, 1e-150] * 3 + [1.0]}, None),
    (TREE4, [2.0, 3.0, 1.0, 1.0, 6.0, 2.0, 7.0], {"method": "mint", "covariance": np.diag([1e-300] * 4 + [1e300] * 3)}, None),
    # A correlated covariance whose variances span 1e170: the first solve is off by 1e19, and the
    # answer refined from it must not keep that correction's rounding (it came back incoherent).
    ([[1.0, 1.0], [0.0, 1.0], [1.0, 1.0], [2.0, 0.0], [0.0, 2.0]],
     [-10.528532269540262, -6.8422484253726665, 9.427729236946995, 8.65213149807149, -6.21424213676685],
     {"method": "mint", "covariance": (0.3 + 0.7 * np.eye(5)) * np.outer(*[np.sqrt(
         [7.516320531569397e-29, 8.593172396552772e-99, 6.348732821988187e+38, 2.763722169833952e+72,
          1.072011798803457e-16])] * 2)},
     None),
])
def test_extreme_magnitudes_against_exact_answers(s, y, kwargs, error):
    if error is not None:
        with pytest.raises(RuntimeError) as caught:
            tavrel.reconcile(s, y, **kwargs)
        assert str(caught.value) == error
        return
    assert_close_to_exact(tavrel.reconcile(s, y, **kwargs), exact_reconcile(s, y, **kwargs))


def _cancelling_forecasts(s, kwargs, ratio, seed):
    """Forecasts of largest magnitude 20 that reconcile to about `ratio` times that: a vector that
    the projection (nearly) removes, plus `ratio` times a coherent one."""
    rng = np.random.default_rng(seed)
    s = np.asarray(s, dtype=float)
    m = len(s)
    w = np.diag(kwargs["weights"]) if "weights" in kwargs else np.asarray(kwargs.get("covariance", np.eye(m)))
    inverse = np.linalg.inv(w)
    projection = s @ np.linalg.solve(s.T @ inverse @ s, s.T @ inverse)
    v = rng.normal(size=m)
    v -= projection @ v
    v *= 20.0 / np.abs(v).max()
    return v + ratio * (s @ rng.normal(size=s.shape[1]))


_CORRELATED = np.diag([1.0, 2.0, 1.5, 0.5]) + 0.2 * (np.eye(4, k=1) + np.eye(4, k=-1))
_DENSE = np.random.default_rng(5).normal(size=(4, 2)).tolist()


@pytest.mark.parametrize("ratio", [1e-5, 1e-11, 1e-17])
@pytest.mark.parametrize("s, kwargs", [
    (STAR3, {}),
    (STAR3, {"method": "wls", "weights": [1.0, 2.0, 3.0, 0.5]}),
    (STAR3, {"method": "mint", "covariance": np.diag([1.0, 2.0, 3.0, 0.5])}),
    (STAR3, {"method": "mint", "covariance": _CORRELATED}),
    (TREE4, {}),
    (TREE4, {"method": "wls", "weights": [1.0, 2.0, 3.0, 0.5, 1.5, 2.5, 4.0]}),
    (_DENSE, {}),
    (_DENSE, {"method": "wls", "weights": [1.0, 2.0, 3.0, 0.5]}),
    (_DENSE, {"method": "mint", "covariance": _CORRELATED}),
])
def test_forecasts_that_nearly_cancel_give_the_exact_answer(s, kwargs, ratio):
    # Each route and method: an answer of 1e-5 to 1e-17 of its forecasts is still within 1e-9 of
    # itself, where the rounding of y - correction alone would leave nothing of it.
    y = _cancelling_forecasts(s, kwargs, ratio, seed=1)
    assert_close_to_exact(tavrel.reconcile(s, y, **kwargs), exact_reconcile(s, y, **kwargs))


@pytest.mark.parametrize("s, y, kwargs", [
    (STAR2, [2.0, -2.0, -2.0], {}),
    ([[1.0], [1.0]], [1.0, -1.0], {}),
    ([[1.0], [1.0]], [1.0, -1.0], {"method": "mint", "covariance": [[1.0, 0.5], [0.5, 1.0]]}),
    ([[1.0], [1.0]], [100.0, -99.99999999999858], {}),
    (_DENSE, (np.eye(4) - np.asarray(_DENSE) @ np.linalg.pinv(_DENSE)) @ [1.0, 2.0, 3.0, 4.0], {}),
])
def test_forecasts_that_cancel_to_their_last_bits(s, y, kwargs):
    # The answer is zero, or what rounding left of the forecasts' coherent part: no error either way.
    assert_close_to_exact(tavrel.reconcile(s, y, **kwargs), exact_reconcile(s, y, **kwargs))


@pytest.mark.parametrize("kwargs", [
    {}, {"method": "wls", "weights": [1.0, 2.0, 3.0, 4.0, 0.5, 1.5]},
    {"method": "mint", "covariance": np.full((6, 6), 6.0) + 0.5 * np.eye(6)},
])
def test_aggregate_rows_without_entries(kwargs):
    # Rows of zeros are aggregates of nothing: they reconcile to zero, to rounding, and the call
    # succeeds (a row coherent to no more than the rounding of its correction is still coherent).
    s = [[0.0, 0.0]] * 4 + [[0.0, 1.0], [1.0, 0.0]]
    y = [18.431372549019613] * 6
    result = tavrel.reconcile(s, y, **kwargs)
    exact = exact_reconcile(s, y, **kwargs)
    largest = max(abs(v) for v in exact)
    assert max(abs(Fraction(got) - want) for got, want in zip(result.tolist(), exact)) <= Fraction(1, 10**12) * largest


# Random magnitudes from 1e-320 to 1e300 in weights, covariance diagonals, summing entries and
# forecasts, on each route: a success is within 1e-9 of the exact answer, measured against its largest
# value, or the call raises. The seeds are fixed, so the outcome is the same on every run.

def _magnitudes(rng, size):
    """Powers of two from 2^-1063 (1e-320) to 2^997 (1e300) with random significands, built exactly
    so that every NumPy version draws the same values."""
    return np.ldexp(rng.uniform(1.0, 2.0, size), rng.integers(-1063, 997, size))


def _random_system(rng, route, method):
    if route == "dense":
        m, n = 4, 2
        s = rng.normal(size=(m, n)) * _magnitudes(rng, n)  # columns of any size
    else:
        n = 3
        # The total, then (for a tree) a pair, over unit rows; aggregate entries of any size.
        aggregates = [np.ones(n)] if route == "star" else [np.ones(n), np.array([1.0, 1.0, 0.0])]
        s = np.vstack([np.vstack(aggregates) * _magnitudes(rng, (len(aggregates), n)), np.eye(n)])
        m = len(s)
    y = rng.choice([-1.0, 1.0], m) * _magnitudes(rng, m)
    if method == "ols":
        return s, y, {}
    spread = _magnitudes(rng, m)
    if method == "wls":
        return s, y, {"method": "wls", "weights": spread.tolist()}
    correlation = np.full((m, m), 0.3) + 0.7 * np.eye(m)
    covariance = correlation * np.outer(np.sqrt(spread), np.sqrt(spread)) if rng.random() < 0.5 else np.diag(spread)
    return s, y, {"method": "mint", "covariance": covariance}


def _answer_is_exact_or_refused(seed, route, method):
    """True for an answer within 1e-9 of the exact one, False for a refusal."""
    s, y, kwargs = _random_system(np.random.default_rng(seed), route, method)
    try:
        result = tavrel.reconcile(s, y, **kwargs)
    except RuntimeError as error:
        assert str(error).startswith("singular matrix: ")
        return False
    exact = exact_reconcile(s, y, **kwargs)
    largest = max(abs(v) for v in exact)
    worst = max(abs(Fraction(got) - want) for got, want in zip(result.tolist(), exact))
    assert worst <= Fraction(1, 10**9) * largest + 4 * SMALLEST_SUBNORMAL, (seed, float(worst / largest))
    return True


@pytest.mark.parametrize("route", ["star", "tree", "dense"])
@pytest.mark.parametrize("method", ["ols", "wls", "mint"])
def test_random_magnitudes_give_the_exact_answer_or_raise(route, method):
    answered = sum(_answer_is_exact_or_refused(seed, route, method) for seed in range(600))
    # The seeds give answers as well as refusals: the check is not empty.
    assert answered >= 8


# Seeds beyond those above whose answers once came back wrong as a success: forecasts, weights and
# aggregate entries that each span hundreds of decades at once, where plain float64 steps lose the
# bits that decide the answer.
FOOLED_ONCE = [
    ("star", "wls", 829), ("star", "wls", 1045), ("star", "wls", 1222), ("star", "wls", 1273),
    ("star", "wls", 1482), ("star", "wls", 2131), ("star", "wls", 2352), ("star", "wls", 2568),
    ("star", "mint", 1045), ("star", "mint", 1222), ("star", "mint", 2131), ("star", "mint", 2568),
    ("tree", "wls", 972), ("tree", "wls", 1265), ("tree", "wls", 1662), ("tree", "wls", 1723),
    ("tree", "wls", 2508), ("tree", "mint", 1251), ("tree", "mint", 1265), ("tree", "mint", 2508),
]


@pytest.mark.parametrize("route, method, seed", FOOLED_ONCE)
def test_systems_that_once_fooled_the_checks(route, method, seed):
    _answer_is_exact_or_refused(seed, route, method)


# A seed on which a wrong answer once came back as a success: a dense S whose columns differ by
# 1e419, with a full covariance whose variances run from a subnormal 4e-314 to 4e32, where the
# refinement stopped after a first step far smaller than the error.
def test_once_known_gap_of_random_magnitudes():
    _answer_is_exact_or_refused(5826, "dense", "mint")


def _wide_weight_system(rng, trial, route, method):
    """Forecasts of about 10 and variances spread log-uniformly over 1e±12, 1e±30 or 1e±100,
    diagonal for WLS and correlated for MinT. The structured route gets a star or a two-level tree
    over 3-11 leaves; the dense route 2-3 columns, Gaussian or with its unit rows doubled."""
    if route == "structured":
        n = int(rng.integers(3, 12))
        if trial % 2:
            s = np.vstack([np.ones(n), np.eye(n)])
        else:
            half = n // 2
            s = np.vstack([np.ones(n), np.r_[np.ones(half), np.zeros(n - half)],
                           np.r_[np.zeros(half), np.ones(n - half)], np.eye(n)])
    else:
        n = int(rng.integers(2, 4))
        k = int(rng.integers(2, 5))
        s = rng.normal(size=(n + k, n)) if trial % 2 else np.vstack(
            [rng.integers(0, 2, size=(k, n)) + np.eye(k, n), 2 * np.eye(n)])
    m = len(s)
    y = rng.normal(size=m) * 10
    spread = [12, 30, 100][trial % 3]
    variances = 10.0 ** rng.uniform(-spread, spread, m)
    if method == "wls":
        return s, y, {"method": "wls", "weights": variances.tolist()}
    root = np.sqrt(variances)
    return s, y, {"method": "mint", "covariance": (0.3 + 0.7 * np.eye(m)) * np.outer(root, root)}


@pytest.mark.parametrize("route, method, trials", [
    ("structured", "wls", 300), ("structured", "mint", 90), ("dense", "wls", 120), ("dense", "mint", 120),
])
def test_wide_weights_on_ordinary_forecasts_give_the_exact_answer_or_raise(route, method, trials):
    # Such systems are ill-conditioned (an untrusted series next to trusted ones), so the rounding
    # of y minus the correction, or of C^-1 applied to a residual, reaches the answer far amplified;
    # the answers must still be exact.
    rng = np.random.default_rng(0)
    answered = 0
    for trial in range(trials):
        s, y, kwargs = _wide_weight_system(rng, trial, route, method)
        try:
            result = tavrel.reconcile(s, y, **kwargs)
        except RuntimeError as error:
            assert str(error).startswith("singular matrix: ")
            continue
        exact = exact_reconcile(s, y, **kwargs)
        largest = max(abs(v) for v in exact)
        worst = max(abs(Fraction(got) - want) for got, want in zip(result.tolist(), exact))
        assert worst <= Fraction(1, 10**9) * largest, (trial, float(worst / largest))
        answered += 1
    assert answered >= trials // 2
