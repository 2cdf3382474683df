"""HierarchicalConformal: calibration ranks, intervals, conversion order, borrows and refused calibrations."""
import math

import pytest

import tavrel

np = pytest.importorskip("numpy")

HC = tavrel.HierarchicalConformal
ONE = [[1.0]]
IDENTITY_2 = [[1.0, 0.0], [0.0, 1.0]]
STAR_2 = [[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]]


def half_width(model, m):
    lower, upper = model.predict([0.0] * m)
    return float(upper[0] - lower[0]) / 2.0


def calibrated_one():
    """The scores [1, 1, 3, 4] at alpha 0.5: half-width 3."""
    model = HC(ONE)
    model.calibrate([[3, -1, 4, 1]], [[0, 0, 0, 0]], 0.5)
    return model


def test_worked_example_and_repr():
    model = HC(ONE)
    assert repr(model) == "HierarchicalConformal(method='ols', calibrated=false)"
    assert model.calibrate([[3, -1, 4, 1]], [[0, 0, 0, 0]], 0.5) is None
    assert repr(model) == "HierarchicalConformal(method='ols', calibrated=true)"
    lower, upper = model.predict([10.0])
    for bound, expected in ((lower, 7.0), (upper, 13.0)):
        assert isinstance(bound, np.ndarray) and bound.dtype == np.float64 and bound.shape == (1,)
        assert bound.tolist() == [expected]


@pytest.mark.parametrize("summing, actuals, forecasts, alpha, expected", [
    # column norms [0, 5, 10]; alpha 0.5 gives rank 2, alpha 0 rank 4 clamped to 3
    (IDENTITY_2, [[3, 0, 6], [4, 0, 8]], [[0, 0, 0], [0, 0, 0]], 0.5, 5.0),
    (IDENTITY_2, [[3, 0, 6], [4, 0, 8]], [[0, 0, 0], [0, 0, 0]], 0.0, 10.0),
    # sorted scores [1, 1, 3, 4]: ranks 3, 4 ((1 - 0.2) * 5 is exactly 4) and 1
    (ONE, [[3, -1, 4, 1]], [[0, 0, 0, 0]], 0.5, 3.0),
    (ONE, [[3, -1, 4, 1]], [[0, 0, 0, 0]], 0.2, 4.0),
    (ONE, [[3, -1, 4, 1]], [[0, 0, 0, 0]], 0.99, 1.0),
    # a negative alpha asks for more than every score: the largest
    (ONE, [[3, -1, 4, 1]], [[0, 0, 0, 0]], -5.0, 4.0),
    # fewer actual rows than series: only those rows count, scores [0, 3, 6]
    (IDENTITY_2, [[3, 0, 6]], [[0, 0, 0], [9, 9, 9]], 0.5, 3.0),
    # a NaN score sorts after every number and leaves the ranks of the others alone
    (ONE, [[math.nan, 2, 1]], [[0, 0, 0]], 0.5, 2.0),
])
def test_half_width_is_the_conformal_rank_of_the_scores(summing, actuals, forecasts, alpha, expected):
    model = HC(summing)
    model.calibrate(actuals, forecasts, alpha)
    assert half_width(model, len(summing)) == expected


def test_intervals_surround_reconciled_forecasts_with_one_half_width():
    model = HC(STAR_2)
    model.calibrate([[10], [4], [5]], [[10], [4], [5]], 0.5)
    lower, upper = model.predict(np.array([10.0, 4.0, 5.0]))
    centre = (lower + upper) / 2.0
    np.testing.assert_allclose(centre, [29 / 3, 13 / 3, 16 / 3], rtol=1e-12)
    np.testing.assert_allclose(upper - lower, 2 * math.sqrt(3) / 3, rtol=1e-12)


def test_matches_numpy_on_a_random_hierarchy():
    rng = np.random.default_rng(3)
    S = np.vstack([np.ones(6), np.kron(np.eye(2), np.ones(3)), np.eye(6)])
    actuals = S @ rng.normal(5.0, 2.0, size=(6, 40))
    forecasts = actuals + rng.normal(0.0, 1.0, size=actuals.shape)
    alpha = 0.15

    reconciled = S @ np.linalg.solve(S.T @ S, S.T @ forecasts)
    scores = np.sort(np.linalg.norm(actuals - reconciled, axis=0))
    expected = scores[min(40, math.ceil((1 - alpha) * 41)) - 1]

    model = HC(S)
    model.calibrate(np.asfortranarray(actuals), forecasts.tolist(), alpha)
    new = rng.normal(5.0, 2.0, size=9)
    lower, upper = model.predict(new)
    centre = S @ np.linalg.solve(S.T @ S, S.T @ new)
    np.testing.assert_allclose(lower, centre - expected, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(upper, centre + expected, rtol=1e-10, atol=1e-10)


def test_second_calibration_replaces_the_first():
    model = calibrated_one()
    model.calibrate([[0, 0, 0, 8]], [[0, 0, 0, 0]], 0.0)
    assert half_width(model, 1) == 8.0


@pytest.mark.parametrize("method, message", [
    ("wls", "weights required for wls"),
    ("mint", "covariance required for mint"),
    ("OLS", "unknown method 'OLS', expected 'ols', 'wls', or 'mint'"),
    (" ols", "unknown method ' ols', expected 'ols', 'wls', or 'mint'"),
    ("", "unknown method '', expected 'ols', 'wls', or 'mint'"),
])
def test_only_ols_can_be_built(method, message):
    with pytest.raises(ValueError) as caught:
        HC(ONE, method=method)
    assert str(caught.value).startswith(message)
    if method in ("wls", "mint"):
        # the class has no way to pass the payload: the message says that only ols is left
        assert "HierarchicalConformal takes no" in str(caught.value)
        assert "'ols'" in str(caught.value)


def test_constructor_conversion_order():
    # the method text is converted first, then the matrix, then the text is parsed
    with pytest.raises(TypeError, match=r"^argument 'method': "):
        HC("abc", method=5)
    with pytest.raises(TypeError, match=r"^argument 'method': 'None' is not an instance of 'str'"):
        HC(ONE, method=None)
    with pytest.raises(TypeError) as caught:
        HC("abc", method="xyz")
    assert not str(caught.value).startswith("argument")
    with pytest.raises(ValueError, match=r"^row 1 has length 1, expected 2$"):
        HC([[1.0, 0.0], [1.0]], method="xyz")
    assert repr(HC(ONE, "ols")) == repr(HC(summing_matrix=ONE, method="ols"))


def test_calibrate_conversion_order():
    model = HC(ONE)
    # alpha first, before either matrix is looked at
    with pytest.raises(TypeError, match=r"^argument 'alpha': "):
        model.calibrate("not a matrix", "not a matrix", "0.1")
    with pytest.raises(TypeError, match="'None' is not an instance of 'Sequence'"):
        model.calibrate(None, "not a matrix", 0.1)
    with pytest.raises(ValueError, match=r"^row 1 has length 2, expected 1$"):
        model.calibrate([[1.0]], [[1.0], [1.0, 2.0]], 0.1)
    with pytest.raises(OverflowError):
        model.calibrate([[1.0]], [[1.0]], 10**400)
    assert repr(model).endswith("calibrated=false)")


@pytest.mark.parametrize("call, message", [
    (lambda: HC(), "HierarchicalConformal.__new__() missing 1 required positional argument: 'summing_matrix'"),
    (lambda: HC(ONE, "ols", 1), "HierarchicalConformal.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: HC(ONE).calibrate([[1.0]], [[1.0]]), "HierarchicalConformal.calibrate() missing 1 required positional argument: 'alpha'"),
    (lambda: HC(ONE).predict(y=[1.0]), "HierarchicalConformal.predict() got an unexpected keyword argument 'y'"),
])
def test_arity_and_keywords(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("y_hat", [[1.0], "text", None, object()])
def test_predict_before_calibrate_refuses_any_argument(y_hat):
    with pytest.raises(RuntimeError) as caught:
        HC(ONE).predict(y_hat)
    assert str(caught.value) == "must call calibrate() before predict()"


def test_predict_of_wrong_length():
    with pytest.raises(RuntimeError) as caught:
        calibrated_one().predict([1.0, 2.0])
    assert str(caught.value) == "shape mismatch: expected 1 rows, actual 2 rows"


def failures():
    """Calibrations that fail, with the exception and the start of its message."""
    return [
        (([[1, 2, 3]], [[0, 0, 0, 0]], 0.5), RuntimeError, "shape mismatch: expected 3 columns, actual 4 columns"),
        (([[1, 2]], [[0, 0], [0, 0]], 0.5), RuntimeError, "shape mismatch: expected 1 rows, actual 2 rows"),
        (([[]], [[]], 0.5), ValueError, "calibration needs at least one sample"),
        (([], [], 0.5), ValueError, "calibration needs at least one sample"),
        # arrays with rows but no columns, sliced so that their strides are those of a full array
        ((np.zeros((1, 3))[:, :0], np.zeros((1, 3))[:, :0], 0.5), ValueError, "calibration needs at least one sample"),
        ((np.zeros((0, 0)), np.zeros((1, 0)), 0.5), ValueError, "calibration needs at least one sample"),
        (([[1, 2]], [[0, 0]], 1.0), ValueError, "alpha must be below 1 and not NaN, got 1.0"),
        (([[1, 2]], [[0, 0]], 1.5), ValueError, "alpha must be below 1 and not NaN, got 1.5"),
        (([[1, 2]], [[0, 0]], math.nan), ValueError, "alpha must be below 1 and not NaN, got nan"),
        (([[1, 2], [3, 4]], [[0, 0]], 0.5), ValueError, "y_calib has 2 rows, but the summing matrix has only 1 series"),
    ]


@pytest.mark.parametrize("arguments, error, message", failures())
def test_failed_calibration_leaves_a_calibrated_object_alone(arguments, error, message):
    model = calibrated_one()
    with pytest.raises(error) as caught:
        model.calibrate(*arguments)
    assert str(caught.value).startswith(message)
    assert half_width(model, 1) == 3.0
    assert repr(model).endswith("calibrated=true)")


@pytest.mark.parametrize("arguments, error, message", failures())
def test_failed_calibration_leaves_a_new_object_uncalibrated(arguments, error, message):
    model = HC(ONE)
    with pytest.raises(error):
        model.calibrate(*arguments)
    assert repr(model).endswith("calibrated=false)")
    with pytest.raises(RuntimeError, match="must call calibrate"):
        model.predict([1.0])


def test_alpha_just_below_one_still_calibrates():
    model = HC(ONE)
    model.calibrate([[3, -1, 4, 1]], [[0, 0, 0, 0]], math.nextafter(1.0, 0.0))
    assert half_width(model, 1) == 1.0


class Reentrant:
    """A number whose conversion calls back into the predictor and records what happened."""

    def __init__(self, action, value=0.5):
        self.action = action
        self.value = value
        self.seen = None

    def __float__(self):
        try:
            self.action()
            self.seen = "no error"
        except RuntimeError as error:
            self.seen = str(error)
        return self.value


@pytest.mark.parametrize("inner, message", [
    (lambda model: model.predict([1.0]), "Already mutably borrowed"),
    (lambda model: repr(model), "Already mutably borrowed"),
    (lambda model: model.calibrate([[1.0]], [[1.0]], 0.5), "Already borrowed"),
])
def test_calibrate_holds_the_object_exclusively(inner, message):
    model = calibrated_one()
    alpha = Reentrant(lambda: inner(model))
    model.calibrate([[3, -1, 4, 1]], [[0, 0, 0, 0]], alpha)
    assert alpha.seen == message
    # the borrow was released: the outer calibration took effect and the object is usable
    assert half_width(model, 1) == 3.0


def test_calibrate_refused_while_predict_reads():
    model = calibrated_one()
    value = Reentrant(lambda: model.calibrate([[100.0]], [[0.0]], 0.0), value=10.0)
    lower, upper = model.predict([value])
    assert value.seen == "Already borrowed"
    assert (lower.tolist(), upper.tolist()) == ([7.0], [13.0])
    # reads nest freely: a repr inside predict's conversion works
    nested = Reentrant(lambda: repr(model), value=10.0)
    model.predict([nested])
    assert nested.seen == "no error"


def test_borrow_released_after_a_failed_calibration():
    model = calibrated_one()
    with pytest.raises(ValueError):
        model.calibrate([[1.0]], [[1.0]], 2.0)
    model.calibrate([[0, 0, 0, 8]], [[0, 0, 0, 0]], 0.0)
    assert half_width(model, 1) == 8.0


def test_class_surface():
    assert HC.__module__ == "builtins" and HC.__qualname__ == "HierarchicalConformal"
    assert HC.__text_signature__ == '(summing_matrix, method="ols")'
    assert HC.__doc__.splitlines()[0] == "Hierarchical conformal predictor."
    assert HC.__doc__.splitlines()[-1] == '    method: Reconciliation method -- "ols", "wls", or "mint".'
    assert HC.calibrate.__text_signature__ == "($self, y_calib, y_hat_calib, alpha)"
    assert HC.predict.__text_signature__ == "($self, y_hat)"
    assert HC.predict.__doc__.splitlines()[-1] == "        each shape (m,)."
    with pytest.raises(TypeError):
        type("Sub", (HC,), {})
    with pytest.raises(AttributeError):
        HC(ONE).extra = 1


@pytest.mark.parametrize("summing", [
    [[1e-155, 1e-155], [1.0, 0.0], [0.0, 1.0]],  # the aggregate system needs its rows rescaled
    [[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]],
])
def test_scores_come_from_reconciled_forecasts(summing):
    actuals = np.array([[10.0, 9.0, 12.0], [4.0, 5.0, 6.0], [5.0, 3.0, 7.0]])
    forecasts = np.array([[12.0, 7.0, 15.0], [4.5, 4.0, 6.5], [4.0, 3.5, 8.0]])
    model = HC(summing)
    model.calibrate(actuals, forecasts, 0.0)  # the largest score
    reconciled = np.column_stack([tavrel.reconcile(summing, forecasts[:, j]) for j in range(3)])
    expected = np.sqrt(((actuals - reconciled) ** 2).sum(axis=0)).max()
    assert half_width(model, 3) == pytest.approx(expected, rel=1e-12)
    assert not np.allclose(reconciled, forecasts)


def test_a_summing_matrix_of_subnormal_entries_calibrates_as_its_unscaled_form():
    # A common factor of S changes no projection, subnormal factors included.
    actuals = np.array([[10.0, 9.0, 12.0], [4.0, 5.0, 6.0], [5.0, 3.0, 7.0]])
    forecasts = np.array([[12.0, 7.0, 15.0], [4.5, 4.0, 6.5], [4.0, 3.5, 8.0]])
    star = np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]])
    widths = []
    for summing in (star, star * 1e-310):
        model = HC(summing)
        model.calibrate(actuals, forecasts, 0.0)
        widths.append(half_width(model, 3))
    assert widths[1] == pytest.approx(widths[0], rel=1e-12)


def test_calibration_that_cannot_reconcile_changes_nothing():
    model = HC([[1e155, 1e155], [1.0, 0.5], [0.5, 1.0]])  # S^T S is singular to working precision
    with pytest.raises(RuntimeError, match="^singular matrix: "):
        model.calibrate([[1.0], [2.0], [3.0]], [[1.0], [2.0], [3.0]], 0.1)
    assert repr(model) == "HierarchicalConformal(method='ols', calibrated=false)"


def _layouts(a):
    """The same values as C, Fortran, stepped, reversed and misaligned arrays and as lists."""
    stepped = np.zeros((a.shape[0], 2 * a.shape[1]))
    stepped[:, ::2] = a
    reversed_rows = np.ascontiguousarray(a[::-1])[::-1]
    record = np.zeros(a.shape, dtype=[("pad", "i1"), ("value", "f8")])
    record["value"] = a
    return [a, np.asfortranarray(a), stepped[:, ::2], reversed_rows, record["value"], a.tolist()]


@pytest.mark.parametrize("shape", ["tree", "scaled tree"])
def test_every_layout_calibrates_like_numpy(shape):
    rng = np.random.default_rng(8)
    n = 12
    clusters, merges = list(range(n)), []
    while len(clusters) > 1:
        a, b = sorted(rng.choice(len(clusters), 2, replace=False))
        merges.append((clusters[a], clusters[b], float(len(merges)), 2))
        clusters = clusters[:a] + clusters[a + 1:b] + clusters[b + 1:] + [n + len(merges) - 1]
    S = tavrel.summing_matrix_from_tree(merges, n)
    if shape == "scaled tree":  # no unit rows: the normal equations
        S = 2.0 * S
    actuals = np.round(S @ rng.normal(5.0, 2.0, size=(n, 30)), 3)
    forecasts = np.round(actuals + rng.normal(0.0, 1.0, size=actuals.shape), 3)
    reconciled = S @ np.linalg.solve(S.T @ S, S.T @ forecasts)
    scores = np.sort(np.linalg.norm(actuals - reconciled, axis=0))
    expected = scores[math.ceil(0.8 * 31) - 1]
    widths = []
    for a, f in zip(_layouts(actuals), _layouts(forecasts)):
        model = HC(S)
        model.calibrate(a, f, 0.2)
        widths.append(half_width(model, len(S)))
    assert widths[0] == pytest.approx(expected, rel=1e-10)
    assert widths == [widths[0]] * len(widths)


def test_forecasts_that_nearly_cancel_calibrate_and_predict():
    # Forecasts whose reconciliation is 1e-5 of them: calibrate and predict reconcile them exactly
    # (the centre of the interval is the OLS answer: 4.069e-4 and -2.0345e-4 at the leaves).
    model = tavrel.HierarchicalConformal([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]])
    y_hat = [20.0, -19.9993896484375, -20.0]
    model.calibrate([[0.0], [0.0], [0.0]], [[v] for v in y_hat], 0.5)
    lower, upper = model.predict(y_hat)
    # The leaves, (S^T S)^-1 S^T y_hat, from sums that are exact in float64.
    exact = [(y_hat[0] + 2 * y_hat[1] - y_hat[2]) / 3, (y_hat[0] - y_hat[1] + 2 * y_hat[2]) / 3]
    centre = [(a + b) / 2 for a, b in zip(lower.tolist(), upper.tolist())]
    assert math.isclose(centre[1], exact[0], rel_tol=1e-9) and math.isclose(centre[2], exact[1], rel_tol=1e-9)
    assert math.isclose(centre[0], exact[0] + exact[1], rel_tol=1e-9)
