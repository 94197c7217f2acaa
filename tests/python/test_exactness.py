"""The rule that says a fit is the data's law: at rounding, rows left over,
and extrapolating beyond the rows its constants were fitted on."""

import numpy as np
import pytest
from scipy import special

from vorn_sr._stages.algebra.sums import fitted_sum_tokens
from vorn_sr._stages.selection import exactness
from vorn_sr.sklearn import VornRegressor


def _polynomial(x, y, degree):
    """Tokens of the least-squares polynomial of y in x, and its error."""
    coef = np.polynomial.polynomial.polyfit(x, y, degree)
    terms = [[("var", 0)] * k + [("op", "Times", 2)] * (k - 1) for k in range(1, degree + 1)]
    tokens = fitted_sum_tokens(terms, coef)
    return tokens, float(np.mean((np.polynomial.polynomial.polyval(x, coef) - y) ** 2))


@pytest.mark.parametrize(
    "target, low, high, degree",
    [
        (lambda x: np.sin(1.3 * x) + 0.1, 0.0, 0.5, 11),  # a Taylor polynomial of a short law
        (special.j0, 0.0, 1.0, 12),
        (lambda x: 1000 + np.sin(x), 0.0, 1.0, 9),  # an offset that hides the error
    ],
)
def test_an_approximant_at_rounding_does_not_extrapolate(target, low, high, degree):
    x = np.linspace(low, high, 200)
    y = target(x)
    tokens, error = _polynomial(x, y, degree)
    X = x[:, None]
    assert not exactness.holds_on(tokens, error, X, y)


@pytest.mark.parametrize("rows, holds", [(40, True), (4, False)])
def test_a_law_holds_with_rows_left_over(rows, holds):
    x = np.linspace(-2, 3, rows)
    y = 1.7 * x**3 - 0.6 * x**2 + 2.2 * x - 0.9
    tokens, error = _polynomial(x, y, 3)
    assert exactness.holds_on(tokens, error, x[:, None], y) is holds


@pytest.mark.parametrize("y", [np.zeros(12), np.full(12, 0.1), np.full(12, -3e250)])
def test_a_constant_target_is_exact_for_its_constant(y):
    X = np.linspace(0, 1, 12)[:, None]
    tokens = [("param", float(y[0]), 0.0)]
    assert exactness.holds_on(tokens, float(np.mean((y - y[0]) ** 2)), X, y)


def test_no_column_to_extrapolate_along_means_not_exact():
    X = np.ones((10, 2))
    y = np.full(10, 2.0)
    assert not exactness.holds_on([("param", 2.0, 0.0)], 0.0, X, y)


@pytest.mark.parametrize(
    "target, low, high",
    [(lambda x: np.sin(1.3 * x) + 0.1, 0.0, 0.5), (special.j0, 0.0, 1.0), (special.ellipk, 0.0, 0.5)],
)
def test_no_exact_claim_for_a_function_without_a_short_law_from_twenty_rows(target, low, high):
    x = np.random.default_rng(3).uniform(low, high, 20)
    fit = VornRegressor(max_time=2).fit(x[:, None], target(x))
    fresh = np.linspace(low, high, 50)
    exact_and_right = np.allclose(fit.predict(fresh[:, None]), target(fresh), rtol=1e-12, atol=0)
    assert not fit.exact_ or exact_and_right
