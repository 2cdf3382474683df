"""Fuzzes HierarchicalConformal (constructor, calibrate, predict, repr) and reconcile: matrices,
vectors, method texts, weights and alpha from fuzz bytes, including numbers whose conversion calls
back into the same predictor while calibrate or predict holds its borrow, and keyword dicts that a
value empties while it is converted."""
import atheris

with atheris.instrument_imports():
    import fuzz_common as fc

import numpy as np
import tavrel

MUTABLY = "Already mutably borrowed"
BORROWED = "Already borrowed"


def summing_matrix(fdp):
    choice = fdp.ConsumeIntInRange(0, 5)
    if choice == 0:
        return [[1.0]]
    if choice == 1:
        return [[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]]
    if choice == 2:
        return np.eye(fdp.ConsumeIntInRange(1, 3))
    return fc.float_matrix(fdp, max_rows=4, max_cols=3)


def calibration_matrix(fdp, m, columns):
    if fdp.ConsumeIntInRange(0, 3):
        return [[fdp.ConsumeFloatInRange(-5.0, 5.0) for _ in range(columns)] for _ in range(m)]
    return fc.float_matrix(fdp, max_rows=4, max_cols=5)


def reentrant(fdp, model, sink, value, m):
    """A number whose conversion calls predict, calibrate or repr on the predictor being called.
    Returns it and the borrow message the inner call must meet (None: it may run)."""
    member = fdp.ConsumeIntInRange(0, 2)
    if member == 0:
        return fc.Reentrant(lambda: model.predict([0.0] * m), value, sink), "predict"
    if member == 1:
        return fc.Reentrant(lambda: model.calibrate([[0.0, 1.0]] * m, [[0.0, 0.0]] * m, 0.5), value, sink), "calibrate"
    return fc.Reentrant(lambda: repr(model), value, sink), "repr"


def check_inner(sink, inner, outer):
    """During calibrate every inner call is refused; during predict only calibrate is."""
    for kind, outcome in sink.outcomes:
        if outer == "calibrate":
            expected = BORROWED if inner == "calibrate" else MUTABLY
            fc.check(kind is RuntimeError and outcome == expected,
                     "%s inside calibrate gave %r %r, not %r" % (inner, kind, outcome, expected))
        elif inner == "calibrate":
            fc.check(kind is RuntimeError and outcome == BORROWED,
                     "calibrate inside %s gave %r %r" % (outer, kind, outcome))
        else:
            fc.check(not (kind is RuntimeError and "borrowed" in str(outcome)),
                     "%s inside %s refused: %r" % (inner, outer, outcome))
    sink.outcomes.clear()


def fuzz_reconcile(fdp):
    args = [summing_matrix(fdp), fc.float_vector(fdp, max_length=4)]
    kwargs = {}
    if fdp.ConsumeBool():
        kwargs["method"] = fc.consume_text(fdp)
    if fdp.ConsumeBool():
        kwargs["weights"] = None if fdp.ConsumeIntInRange(0, 3) == 0 else fc.float_vector(fdp, max_length=4)
    if fdp.ConsumeBool():
        kwargs["covariance"] = None if fdp.ConsumeIntInRange(0, 3) == 0 else fc.float_matrix(fdp, max_rows=4, max_cols=4)
    result, error = fc.guarded(tavrel.reconcile, *args, **kwargs)
    if error is None:
        fc.check(isinstance(result, np.ndarray) and result.dtype == np.float64 and result.ndim == 1,
                 "reconcile returned %r" % (result,))


def oracle_summing_matrix(fdp):
    n = fdp.ConsumeIntInRange(1, 5)
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        return np.vstack([np.ones((1, n)), np.eye(n)])
    rows = [np.eye(n)]
    aggregates = np.array([[fdp.ConsumeIntInRange(0, 1) for _ in range(n)] for _ in range(fdp.ConsumeIntInRange(0, 4))],
                          dtype=np.float64).reshape(-1, n)
    if kind == 3:
        aggregates = aggregates * fdp.ConsumeFloatInRange(-2.0, 2.0)
    rows.append(aggregates)
    matrix = np.vstack(rows)
    if kind >= 2:
        matrix = matrix[list(reversed(range(len(matrix))))]  # bottom rows need not come last
    return matrix


def layout(fdp, array):
    choice = fdp.ConsumeIntInRange(0, 4)
    if choice == 1:
        return array.tolist()
    if choice == 2:
        return np.asfortranarray(array)
    if choice == 3:
        return np.flip(np.flip(array).copy())
    return array


def compare_reconcile(fdp):
    """reconcile against the normal equations solved by NumPy, on well-posed inputs."""
    summing = oracle_summing_matrix(fdp)
    m = len(summing)
    forecasts = np.array([fdp.ConsumeFloatInRange(-100.0, 100.0) for _ in range(m)])
    method = fdp.PickValueInList(["ols", "wls", "mint"])
    kwargs = {"method": method}
    weights = np.ones(m)
    if method == "wls":
        weights = np.array([fdp.ConsumeFloatInRange(0.1, 10.0) for _ in range(m)])
        kwargs["weights"] = weights.tolist() if fdp.ConsumeBool() else weights
        inverse = np.diag(1.0 / weights)
    elif method == "mint":
        factor = np.array([[fdp.ConsumeFloatInRange(-1.0, 1.0) for _ in range(m)] for _ in range(m)])
        covariance = factor @ factor.T + np.eye(m) * fdp.ConsumeFloatInRange(0.5, 3.0)
        kwargs["covariance"] = layout(fdp, covariance)
        inverse = np.linalg.inv(covariance)
    else:
        inverse = np.eye(m)
    gram = summing.T @ inverse @ summing
    if np.linalg.cond(gram) > 1e8:
        return
    expected = summing @ np.linalg.solve(gram, summing.T @ inverse @ forecasts)
    result, error = fc.guarded(tavrel.reconcile, layout(fdp, summing), layout(fdp, forecasts), **kwargs)
    fc.check(error is None, "reconcile(%r, %r, %r) raised %r" % (summing.tolist(), forecasts.tolist(), kwargs, error))
    scale = max(1.0, float(np.max(np.abs(expected))))
    fc.check(result.shape == expected.shape and float(np.max(np.abs(result - expected))) <= 1e-7 * scale,
             "reconcile(%r, %r, %r) = %r, expected %r" % (summing.tolist(), forecasts.tolist(), kwargs, result, expected))


# Finite magnitudes at the ends of the float64 range, where systems overflow or reciprocals do.
EXTREME_FINITE = [1e308, 1.7976931348623157e308, 1e155, 1e-155, 1e-300, 1e-308, 5e-324, 1e-309]


def extreme_finite(fdp):
    value = fdp.PickValueInList(EXTREME_FINITE) if fdp.ConsumeIntInRange(0, 2) == 0 else fdp.ConsumeFloatInRange(0.25, 4.0)
    return -value if fdp.ConsumeIntInRange(0, 5) == 0 else value


def extreme_reconcile(fdp):
    """Finite input, however extreme: finite forecasts that S sums up, or a clear exception."""
    summing = oracle_summing_matrix(fdp)
    m, n = summing.shape
    if fdp.ConsumeBool():  # huge or tiny aggregate entries
        summing = summing * np.array([extreme_finite(fdp) if row.sum() > 1 else 1.0 for row in summing])[:, None]
        if not np.all(np.isfinite(summing)):  # an aggregate entry of 2 times the largest double
            return
    forecasts = np.array([fdp.ConsumeFloatInRange(-100.0, 100.0) for _ in range(m)])
    method = fdp.PickValueInList(["ols", "wls", "mint"])
    kwargs = {"method": method}
    if method == "wls":
        kwargs["weights"] = [extreme_finite(fdp) for _ in range(m)]
    elif method == "mint":
        kwargs["covariance"] = np.diag([abs(extreme_finite(fdp)) for _ in range(m)])
    result, error = fc.guarded(tavrel.reconcile, summing, forecasts, **kwargs)
    if error is not None:
        fc.check((isinstance(error, RuntimeError) and str(error).startswith("singular matrix: ")) or
                 isinstance(error, ValueError),
                 "reconcile(%r, %r, %r) raised %r" % (summing.tolist(), forecasts.tolist(), kwargs, error))
        return
    fc.check(np.all(np.isfinite(result)),
             "reconcile(%r, %r, %r) = %r from finite input" % (summing.tolist(), forecasts.tolist(), kwargs, result))


def ols(summing, forecasts):
    return summing @ np.linalg.solve(summing.T @ summing, summing.T @ forecasts)


def compare_intervals(fdp):
    """calibrate and predict against the split-conformal quantile computed with NumPy."""
    summing = oracle_summing_matrix(fdp)
    m = len(summing)
    model = tavrel.HierarchicalConformal(layout(fdp, summing))
    columns = fdp.ConsumeIntInRange(1, 6)
    rows = m if fdp.ConsumeIntInRange(0, 3) else fdp.ConsumeIntInRange(1, m)
    actuals = np.array([[fdp.ConsumeFloatInRange(-20.0, 20.0) for _ in range(columns)] for _ in range(rows)]).reshape(rows, columns)
    forecasts = np.array([[fdp.ConsumeFloatInRange(-20.0, 20.0) for _ in range(columns)] for _ in range(m)])
    alpha = fdp.PickValueInList([0.0, 0.1, 0.2, 0.5, 0.99, 0.05]) if fdp.ConsumeBool() else fdp.ConsumeFloatInRange(0.0, 0.999)
    result, error = fc.guarded(model.calibrate, layout(fdp, actuals), layout(fdp, forecasts), alpha)
    fc.check(error is None and result is None, "calibrate raised %r" % (error,))
    residual = actuals - ols(summing, forecasts)[:rows]
    scores = np.sort(np.sqrt((residual ** 2).sum(axis=0)))
    rank = min(columns, int(np.ceil((1.0 - alpha) * float(columns + 1))))
    quantile = scores[rank - 1]
    y_hat = np.array([fdp.ConsumeFloatInRange(-20.0, 20.0) for _ in range(m)])
    interval, error = fc.guarded(model.predict, layout(fdp, y_hat))
    fc.check(error is None, "predict(%r) raised %r" % (y_hat.tolist(), error))
    lower, upper = interval
    centre = ols(summing, y_hat)
    tolerance = 1e-7 * max(1.0, float(np.max(np.abs(centre))) + quantile)
    fc.check(np.allclose(lower, centre - quantile, rtol=0, atol=tolerance)
             and np.allclose(upper, centre + quantile, rtol=0, atol=tolerance),
             "S=%r actuals=%r forecasts=%r alpha=%r y_hat=%r: (%r, %r), expected half-width %r around %r" % (
                 summing.tolist(), actuals.tolist(), forecasts.tolist(), alpha, y_hat.tolist(), lower, upper, quantile, centre))
    # calibrations that cannot give an interval are refused and change nothing
    bad = fdp.PickValueInList([(np.zeros((m, 0)), np.zeros((m, 0)), 0.1), (actuals, forecasts, 1.0),
                               (actuals, forecasts, float("nan")), (np.zeros((m + 1, columns)), forecasts, 0.1)])
    _, error = fc.guarded(model.calibrate, *bad)
    fc.check(isinstance(error, ValueError), "calibrate%r gave %r" % (tuple(np.shape(b) for b in bad[:2]) + bad[2:], error))
    (again, _), error = fc.guarded(model.predict, y_hat)
    fc.check(error is None and np.array_equal(again, lower), "a refused calibrate changed the interval")


def cleared_keywords(fdp):
    """The constructor, calibrate and reconcile with keyword dicts that a value empties while it is
    converted."""
    summing = oracle_summing_matrix(fdp).tolist()
    m = len(summing)
    values = {"summing_matrix": summing}
    if fdp.ConsumeBool():
        values["method"] = fdp.PickValueInList(["ols", "wls", "bogus"])
    fc.check_cleared_call(fdp, tavrel.HierarchicalConformal, "HierarchicalConformal", values)
    columns = fdp.ConsumeIntInRange(0, 3)
    calibration = {"y_calib": [[fdp.ConsumeFloatInRange(-5.0, 5.0) for _ in range(columns)] for _ in range(m)],
                   "y_hat_calib": [[fdp.ConsumeFloatInRange(-5.0, 5.0) for _ in range(columns)] for _ in range(m)],
                   "alpha": fdp.PickValueInList([0.1, 0.5, 1.0])}
    model = tavrel.HierarchicalConformal(summing)
    fc.check_cleared_call(fdp, model.calibrate, "calibrate", calibration)
    forecasts = {"summing_matrix": summing, "base_forecasts": [fdp.ConsumeFloatInRange(-5.0, 5.0) for _ in range(m)]}
    fc.check_cleared_call(fdp, tavrel.reconcile, "reconcile", forecasts, lambda result: repr(result.tolist()))


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 15) == 0:
        cleared_keywords(fdp)
        return
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice <= 1:
        compare_reconcile(fdp)
        return
    if choice == 2:
        compare_intervals(fdp) if fdp.ConsumeBool() else extreme_reconcile(fdp)
        return
    if fdp.ConsumeIntInRange(0, 3) == 0:
        fuzz_reconcile(fdp)
        return
    args = [summing_matrix(fdp)]
    if fdp.ConsumeIntInRange(0, 3) == 0:
        args.append(fc.consume_text(fdp))
    model, error = fc.guarded(tavrel.HierarchicalConformal, *args)
    if error is not None:
        method = args[1] if len(args) > 1 else "ols"
        if isinstance(error, ValueError) and str(error).startswith("unknown method"):
            expected = "unknown method '%s', expected 'ols', 'wls', or 'mint'" % method
            fc.check(str(error) == expected, "%r, expected %r" % (str(error), expected))
        return
    if fdp.ConsumeIntInRange(0, 30) == 0:
        member = fdp.PickValueInList(["calibrate", "predict"])
        names = ("y_calib", "y_hat_calib", "alpha") if member == "calibrate" else ("y_hat",)
        fc.unexpected_keyword(fdp, getattr(model, member), "HierarchicalConformal.%s()" % member, names)
    try:
        m = len(np.asarray(args[0], dtype=float))
    except Exception:  # noqa: BLE001 - a hostile matrix may not convert here
        m = 1
    sink = fc.Sink()
    calibrated = False
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        member = fdp.ConsumeIntInRange(0, 3)
        if member <= 1:
            columns = fdp.ConsumeIntInRange(0, 5)
            alpha = fdp.ConsumeFloatInRange(0.0, 1.0) if fdp.ConsumeIntInRange(0, 3) else fc.consume_float(fdp)
            y_calib = calibration_matrix(fdp, m, columns)
            y_hat_calib = calibration_matrix(fdp, m, columns)
            inner = None
            if fdp.ConsumeIntInRange(0, 2) == 0:
                hostile, inner = reentrant(fdp, model, sink, fdp.ConsumeFloatInRange(0.0, 0.9), m)
                where = fdp.ConsumeIntInRange(0, 2)
                if where == 0:
                    alpha = hostile
                elif where == 1 and isinstance(y_calib, list) and y_calib and isinstance(y_calib[0], list) and y_calib[0]:
                    y_calib[0][0] = hostile
                elif isinstance(y_hat_calib, list) and y_hat_calib and isinstance(y_hat_calib[-1], list) and y_hat_calib[-1]:
                    y_hat_calib[-1][-1] = hostile
            before = repr(model)
            result, error = fc.guarded(model.calibrate, y_calib, y_hat_calib, alpha)
            check_inner(sink, inner, "calibrate")
            if error is None:
                fc.check(result is None, "calibrate returned %r" % (result,))
                calibrated = True
            else:
                fc.check(repr(model) == before, "failed calibrate changed %s to %s" % (before, repr(model)))
        elif member == 2:
            y_hat = [fdp.ConsumeFloatInRange(-5.0, 5.0) for _ in range(m)] if fdp.ConsumeIntInRange(0, 3) else fc.float_vector(fdp, max_length=4)
            inner = None
            if isinstance(y_hat, list) and y_hat and fdp.ConsumeIntInRange(0, 2) == 0:
                y_hat[0], inner = reentrant(fdp, model, sink, 1.0, m)
            result, error = fc.guarded(model.predict, y_hat)
            check_inner(sink, inner, "predict")
            if error is None:
                fc.check(calibrated, "predict succeeded before calibrate")
                lower, upper = result
                fc.check(lower.shape == upper.shape and lower.dtype == np.float64, "predict returned %r" % (result,))
            elif not calibrated:
                fc.check(isinstance(error, RuntimeError) and str(error) == "must call calibrate() before predict()",
                         "uncalibrated predict raised %r" % (error,))
        else:
            text, error = fc.guarded(repr, model)
            fc.check(error is None and text.startswith("HierarchicalConformal(method='ols', calibrated="),
                     "repr: %r %r" % (text, error))


if __name__ == "__main__":
    fc.main(test_one_input)
