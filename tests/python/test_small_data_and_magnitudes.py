"""The default strategy on few rows and at any magnitude: exact laws where
the data hold one, nothing wild where they do not, formulas real on the
data, and answers written back over the user's columns."""

import numpy as np
import pytest

import vorn_sr._core as _core
from vorn_sr._stages.frame import scaling

pytest.importorskip("sklearn")
from vorn_sr.sklearn import VornRegressor  # noqa: E402

RNG = np.random.default_rng(31)


def relative_error(est, X, y):
    """mse/var of the predictions, computed on y's own scale (no overflow)."""
    scale = float(np.max(np.abs(y)))
    predicted = est.predict(X) / scale
    return float(np.mean((predicted - y / scale) ** 2) / np.var(y / scale))


@pytest.mark.parametrize(
    "law, columns, low, high, most_tokens",
    [
        (lambda x: x**3 + x**2 + x, 1, -1.0, 1.0, 7),  # unit coefficients dropped
        (lambda x: sum(x**k for k in range(1, 10)), 1, -1.0, 1.0, None),  # degree 9, every term
        (lambda x, y: x**4 - x**3 + y**2 / 2 - y, 2, -1.0, 1.0, None),
        (lambda x: x ** (1 / 3), 1, 0.1, 4.0, 5),  # a fitted exponent
        (lambda x, y: 1.5 * np.exp(x) + 0.7 * np.sin(y), 2, -1.0, 1.0, 9),  # a sum of terms
        (lambda x: np.sin(x) + np.cos(1.3 * x**2), 1, -1.0, 1.0, 8),  # a constant inside a term
    ],
)
def test_laws_from_twenty_rows(law, columns, low, high, most_tokens):
    X = RNG.uniform(low, high, (20, columns))
    est = VornRegressor(max_time=3).fit(X, law(*X.T))
    fresh = RNG.uniform(low, high, (500, columns))
    assert est.exact_ and relative_error(est, fresh, law(*fresh.T)) < 1e-10
    assert most_tokens is None or est.result_.complexity <= most_tokens


def test_no_exact_claim_and_nothing_wild_where_no_law_is():
    X = RNG.uniform(-1.0, 1.0, (20, 1))
    y = np.exp(-((X[:, 0] - 0.3) ** 2) / 0.05) - 0.7 * np.exp(-((X[:, 0] + 0.4) ** 2) / 0.1)
    est = VornRegressor(max_time=2).fit(X, y)
    assert not est.exact_ and est.selection_ == "description length"
    beyond = RNG.uniform(-1.5, 1.5, (301, 1))  # the box widened by a quarter of its width
    values = est.predict(beyond)
    assert np.all(np.isfinite(values)) and np.max(np.abs(values)) < 100 * np.ptp(y)


@pytest.mark.parametrize("n_rows, n_features", [(1, 1), (2, 1), (2, 5), (3, 5), (12, 15)])
def test_fewer_rows_than_a_fit_needs(n_rows, n_features):
    X = RNG.uniform(1.0, 2.0, (n_rows, n_features))
    est = VornRegressor(max_time=1).fit(X, RNG.uniform(1.0, 2.0, n_rows))
    constants = sum(token[0] == "param" for token in est.result_._postfix())
    # One row leaves the constant, the one formula it can tell.
    assert not est.exact_ and est.selection_ in ("description length", "cross-validation")
    assert constants < max(n_rows, 2)


@pytest.mark.parametrize(
    "y_scale, x_scale",
    [(1e-300, 1.0), (1e30, 1.0), (1e300, 1.0), (1.0, 1e20), (1.0, 1e-20), (1e-30, 1e30), (1.0, 1e100)],
)
def test_the_law_at_any_magnitude(y_scale, x_scale):
    X = RNG.uniform(1.0, 5.0, (200, 2))
    law = lambda X: y_scale * 3.0 * X[:, 0] * X[:, 1] ** 2  # noqa: E731
    est = VornRegressor(max_time=3).fit(X * x_scale, law(X))
    fresh = RNG.uniform(1.0, 5.0, (300, 2))
    assert relative_error(est, fresh * x_scale, law(fresh)) < 1e-10
    assert est.result_.complexity <= 6 and est.exact_


def test_a_product_of_signed_magnitudes_over_decades():
    # Charges, fields and velocities take both signs and span decades: the
    # targets cross zero and their tail is a few rows of a pole (1/h).
    def signed(n):
        return np.exp(RNG.uniform(-3.5, 3.5, n)) * RNG.choice([-1.0, 1.0], n)

    def law(X):
        return 6.2 * X[:, 0] * X[:, 1] * X[:, 2] ** 2 / X[:, 3]

    def columns(n):
        return np.column_stack([signed(n), np.exp(RNG.uniform(-3.5, 3.5, n)), signed(n), signed(n)])

    X = columns(200)
    est = VornRegressor(max_time=3).fit(X, law(X))
    fresh = columns(300)
    assert est.exact_ and relative_error(est, fresh, law(fresh)) < 1e-10


def test_zeros_and_subnormals_are_values_like_any_other():
    X = RNG.uniform(1.0, 5.0, (60, 2))
    X[::3, 1] = 0.0
    X[1::3, 1] = 5e-324
    est = VornRegressor(max_time=2).fit(X, X[:, 0] ** 2)
    assert est.exact_ and est.result_.formula == "Square(v_{0})"


def test_kepler_is_real_on_the_data_and_exports_without_re():
    a = np.array([0.387098, 0.723332, 1.000001018, 1.523679, 5.2044, 9.5826, 19.2184, 30.11])
    T = np.array([87.9691, 224.701, 365.256363, 686.980, 4332.59, 10759.22, 30688.5, 60182.0])
    for X, y in ((a[:, None], T), (a[:, None] * 1.495978707e11, T * 86400.0)):
        est = VornRegressor(max_time=3).fit(X, y)
        assert est.result_.complexity <= 5
        assert all(_core._real_on(r, X) for r in est.pareto_front_)
        text = str(est.sympy())
        assert "re(" not in text and "I" not in text and "x0**(3/2)" in text


@pytest.mark.parametrize("value", ["yes", 1, None])
def test_allow_complex_must_be_a_bool(value):
    with pytest.raises(ValueError, match="allow_complex"):
        VornRegressor(allow_complex=value).fit([[1.0], [2.0], [3.0]], [1.0, 2.0, 3.0])


P, V = (lambda v: ("param", v, 0.0)), (lambda i: ("var", i))


def O(name, arity=1):  # noqa: E743
    return ("op", name, arity)


@pytest.mark.parametrize(
    "tokens",
    [
        [V(0), V(1), O("Square"), O("Times", 2)],
        [V(0), O("Sin")],
        [V(0), O("Log"), P(1.5), O("Times", 2), P(0.3), O("Plus", 2)],
        [V(0), O("Cube"), O("Sqrt"), P(3.0), O("Divide", 2)],
        [V(0), P(0.5), O("Times", 2), O("Exp"), V(1), O("Plus", 2)],
        [V(0), V(1), O("Subtract", 2), P(2.0), O("Plus", 2), O("Cos")],
        [V(0), O("Sqrt"), P(1.0), O("Exp"), V(0), O("Divide", 2), O("Divide", 2)],
    ],
)
@pytest.mark.parametrize("x_exponents, y_exponent", [((-30, 40), 70), ((0, 0), -900), ((5, 0), 0)])
def test_scales_written_into_a_formula_keep_its_values(tokens, x_exponents, y_exponent):
    scaled = RNG.uniform(1.0, 5.0, (40, 2))
    users = np.ldexp(scaled, np.array(x_exponents)[None, :])
    found = _core._result_from_postfix(tokens, 0.0)
    written = scaling.Scaling(x_exponents, y_exponent).restored(found, users)

    def values(result, rows):
        return np.frombuffer(_core._predict(result, np.ascontiguousarray(rows)))

    want = np.ldexp(values(found, scaled), y_exponent)
    assert np.allclose(values(written, users), want, rtol=1e-12, atol=0.0)
