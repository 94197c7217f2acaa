"""Row weights, predictions without the search's value limit, and fits that
leave no warnings behind."""

import math
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

import vorn_sr._core as _core
from vorn_sr.sklearn import VornRegressor

RNG = np.random.default_rng(7)
X = RNG.uniform(0.5, 2.0, size=(24, 2))
# Noisy, so that which rows count decides the fit.
Y = X[:, 0] * X[:, 1] + 0.05 * np.sin(13.0 * np.arange(24))
WHOLE = RNG.integers(0, 4, size=24)


def small(**params):
    return VornRegressor(**{"max_complexity": 4, "beam_width": 30, "strategy": "levels", **params})


def front(est):
    return [(r.formula, r.error) for r in est.pareto_front_]


@pytest.mark.parametrize(
    "weights, same_as",
    [
        (np.ones(24), lambda: small().fit(X, Y)),  # unit weights: the unweighted fit, bit for bit
        (np.full(24, 2.5), lambda: small().fit(X, Y)),  # equal weights too
        (np.where(WHOLE > 0, 1.0, 0.0), lambda: small().fit(X[WHOLE > 0], Y[WHOLE > 0])),  # zero drops a row
    ],
    ids=["ones", "equal", "zeros"],
)
def test_weights_that_change_nothing_but_rows(weights, same_as):
    assert front(small().fit(X, Y, sample_weight=weights)) == front(same_as())


@pytest.mark.parametrize("strategy", ["levels", "deepening"])
def test_whole_weights_act_as_repeated_rows(strategy):
    weighted = small(strategy=strategy).fit(X, Y, sample_weight=WHOLE)
    repeated = small(strategy=strategy).fit(np.repeat(X, WHOLE, axis=0), np.repeat(Y, WHOLE))
    unweighted = small(strategy=strategy).fit(X, Y)
    assert weighted.result_.formula == repeated.result_.formula
    assert weighted.result_.error == pytest.approx(repeated.result_.error, rel=1e-9)
    assert weighted.result_.error != pytest.approx(unweighted.result_.error, rel=1e-3)
    np.testing.assert_allclose(weighted.predict(X), repeated.predict(X), rtol=1e-7)


@pytest.mark.parametrize(
    "weights, message",
    [
        (-np.ones(24), "negative"),
        (np.r_[np.nan, np.ones(23)], "non-finite"),
        (np.r_[np.inf, np.ones(23)], "non-finite"),
        (np.zeros(24), "zero for every row"),
        (np.ones(23), r"shape \(23,\)"),
        (np.ones((24, 2)), "shape"),
        (["a"] * 24, "numbers"),
    ],
)
def test_refused_weights_say_why(weights, message):
    with pytest.raises(ValueError, match=message):
        small().fit(X, Y, sample_weight=weights)


def test_weighted_score_is_r2_score():
    from sklearn.metrics import r2_score

    est = small().fit(X, Y)
    weights = RNG.uniform(0.0, 3.0, size=24)
    assert est.score(X, Y, sample_weight=weights) == pytest.approx(r2_score(Y, est.predict(X), sample_weight=weights))


# Postfix tokens, and points where the search's value limit would give NaN
# though the formula is finite.
_INV_EXP = [("var", 0), ("var", 1), ("op", "Times", 2), ("op", "Exp", 1), ("op", "Inv", 1)]
_EXP_SQUARE = [("var", 0), ("op", "Exp", 1), ("op", "Square", 1)]
_SQRT = [("var", 0), ("op", "Sqrt", 1)]
_LOG = [("var", 0), ("op", "Log", 1)]
_EXP_EXP = [("var", 0), ("op", "Exp", 1), ("op", "Exp", 1)]


@pytest.mark.parametrize(
    "tokens, points, expected",
    [
        (_INV_EXP, [[6, 6], [10, 10], [1, 2]], [math.exp(-36), math.exp(-100), math.exp(-2)]),
        (_EXP_SQUARE, [[20, 0], [1, 0]], [math.exp(40), math.exp(2)]),
        (_SQRT, [[-4, 0], [9, 0]], [0.0, 3.0]),  # the real part of 2i
        (_LOG, [[-1, 0], [1e300, 0]], [0.0, math.log(1e300)]),
        (_EXP_EXP, [[10, 0], [1, 0]], [math.nan, math.exp(math.e)]),  # overflows: NaN
    ],
    ids=["inv-exp", "exp-square", "sqrt", "log", "overflow"],
)
def test_predictions_compute_what_the_formula_computes(tokens, points, expected):
    pytest.importorskip("sympy")
    from vorn_sr.sympy import to_sympy

    result = _core._result_from_postfix(tokens, 0.0)
    est = small(max_complexity=2).fit(X, Y)  # any fitted estimator; its formula is replaced
    est.result_ = result
    predicted = est.predict(np.array(points, dtype=float))
    np.testing.assert_allclose(predicted, expected, rtol=1e-13)
    exported = to_sympy(result)
    symbols = {str(s): s for s in exported.free_symbols}
    for value, point in zip(predicted, points):
        if math.isfinite(value):
            at = {symbols[f"x{i}"]: v for i, v in enumerate(point) if f"x{i}" in symbols}
            at = complex(exported.subs(at).evalf(30))
            assert value == pytest.approx(at.real, rel=1e-13, abs=1e-300)
    # The search's own evaluation keeps its limit.
    if tokens is _EXP_SQUARE:
        assert math.isnan(result.predict([[20.0, 0.0]])[0])


def test_fit_and_predict_raise_no_warnings_of_their_own():
    big = np.column_stack([RNG.uniform(1.0, 2.0, 60) * 1e150, RNG.uniform(1.0, 2.0, 60)])
    y = big[:, 1] ** 2 + 1.0
    huge = big * 1e150
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = VornRegressor(max_complexity=4, beam_width=30).fit(big, y)
        est.predict(huge)
