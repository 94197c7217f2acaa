"""Any finite data give a fitted estimator: columns and targets from 1e-300
to 1e300 of either sign, and data that hold almost nothing (zeros, a
constant, a row or two, repeats, booleans). No exception, no exact claim
that fresh rows refute, and every export keeps each constant as the double
it is."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("sklearn")
sympy = pytest.importorskip("sympy")
mpmath = pytest.importorskip("mpmath")

from vorn_sr.model_file import load_model, save_model  # noqa: E402
from vorn_sr.sklearn import VornRegressor  # noqa: E402

FEW = settings(max_examples=15, deadline=None)
EXPONENTS = st.integers(-300, 300)


def params(est):
    return [token[1] for token in est.result_._postfix() if token[0] == "param"]


def sympy_values(est, X):
    """sympy() evaluated at the rows of X in 60-digit arithmetic."""
    expr = est.sympy()
    symbols = sorted(expr.free_symbols, key=lambda s: s.name)
    columns = [int(s.name[1:]) for s in symbols]
    f = sympy.lambdify(symbols, expr, "mpmath")
    with mpmath.workdps(60):
        return np.array([float(mpmath.re(f(*(mpmath.mpf(float(row[j])) for j in columns)))) for row in X])


def assert_usable(est, X, y):
    """What every fit owes: finite predictions that sympy() agrees with,
    an exact claim that holds on its rows, and the other exports."""
    predicted = est.predict(X)
    assert np.all(np.isfinite(predicted))
    scale = float(np.max(np.abs(y)))
    if est.exact_:
        assert np.all(np.abs(predicted - y) <= 1e-9 * scale)
    # At rounding of the predictions' magnitude: a constant of 1e-200 read
    # as 0 shows here. Where a nudge of the inputs at rounding moves the
    # prediction itself (sin(x**3) with x near 1e4), the doubles tell no
    # more than that.
    size = float(np.max(np.abs(predicted)))
    nudged = est.predict(X * (1.0 + 4.0 * np.finfo(float).eps))
    slack = np.where(np.isfinite(nudged), 1e-9 * size + 10.0 * np.abs(nudged - predicted), np.inf)
    assert np.all(np.abs(sympy_values(est, X) - predicted) <= slack)
    est.latex()
    assert len(est.equations_) == len(est.pareto_front_)


def assert_file_keeps_the_fit(est, X, path):
    save_model(est, path)
    loaded = load_model(path)
    assert [r._postfix() for r in loaded.pareto_front_] == [r._postfix() for r in est.pareto_front_]
    assert np.array_equal(loaded.predict(X), est.predict(X), equal_nan=True)


@FEW
@given(a=EXPONENTS, b=EXPONENTS, t=EXPONENTS, negative=st.booleans(), seed=st.integers(0, 2**16))
def test_a_product_at_any_magnitude_is_found_exact(a, b, t, negative, seed):
    # x0 near 10**a, x1 near 10**b, y near 10**t: the law is C*x0*x1 with C
    # near 10**(t - a - b), a double or not.
    rng = np.random.default_rng(seed)
    scale = np.array([(-1.0 if negative else 1.0) * 10.0**a, 10.0**b])
    rows, fresh = rng.uniform(1.0, 5.0, (30, 2)), rng.uniform(1.0, 5.0, (40, 2))
    law = lambda u: u[:, 0] * u[:, 1] * (-1.0 if negative else 1.0) * 10.0**t  # noqa: E731
    est = VornRegressor(max_time=1).fit(rows * scale, law(rows))
    assert est.exact_
    np.testing.assert_allclose(est.predict(fresh * scale), law(fresh), rtol=1e-9, atol=0.0)


@settings(FEW, max_examples=10)
@given(kx=EXPONENTS, ky=EXPONENTS, seed=st.integers(0, 2**16))
def test_noise_at_any_magnitude_gives_an_answer_and_no_exact_claim(kx, ky, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-5.0, 5.0, (25, 2)) * 10.0**kx
    y = rng.normal(size=25) * 10.0**ky
    # No budget: a fit of the same data is the same on any machine load.
    est = VornRegressor(max_complexity=4).fit(X, y)
    assert not est.exact_
    assert_usable(est, X, y)


@FEW
@given(mantissa=st.floats(1.0, 10.0, exclude_max=True), k=EXPONENTS, negative=st.booleans())
def test_exports_keep_constants_of_any_magnitude(mantissa, k, negative, tmp_path_factory):
    rng = np.random.default_rng(k + 300)
    X = rng.uniform(1.0, 5.0, (30, 2))
    y = (-mantissa if negative else mantissa) * 10.0**k * X[:, 0] * X[:, 1]
    est = VornRegressor(max_time=1).fit(X, y)
    assert est.exact_
    numbers = [n for n in est.sympy().atoms(sympy.Number)]
    # LaTeX writes 1e-200 as 9.9999999999999998 \cdot 10^{-201}.
    written = re.findall(r"(\d+(?:\.\d+)?)(?:\s*\\cdot\s*10\^\{(-?\d+)\})?", est.latex())
    latex = {float(f"{m}e{e or 0}") for m, e in written}
    for p in params(est):
        if any(float(n) == abs(p) or float(n) == p for n in numbers):
            assert abs(p) in latex
        else:
            # An exact fit's constant within rounding of a simple fraction
            # is that fraction.
            assert any(n.is_Rational and math.isclose(float(n), abs(p), rel_tol=1e-12) for n in numbers)
    assert_usable(est, X, y)
    assert_file_keeps_the_fit(est, X, tmp_path_factory.mktemp("model") / "m.json")


def _rng():
    return np.random.default_rng(5)


def _zero_column():
    X = _rng().uniform(1.0, 5.0, (30, 3))
    X[:, 1] = 0.0
    return X, X[:, 0] * X[:, 2]


def _constant_column():
    X = _rng().uniform(1.0, 5.0, (30, 3))
    X[:, 1] = 2.0
    return X, X[:, 0] + X[:, 2]


def _repeated_rows():
    X = np.repeat(_rng().uniform(1.0, 5.0, (4, 2)), 8, axis=0)
    return X, X[:, 0] * X[:, 1]


def _rows(n):
    X = _rng().uniform(1.0, 5.0, (n, 2))
    return X, X[:, 0] - X[:, 1]


def _huge_columns_tiny_law():
    X = _rng().uniform(1.0, 5.0, (30, 2)) * 1e170
    return X, X[:, 0] * 1e-300 * X[:, 1]


def _subnormal_column():
    X = np.array([[5e-324, 1.0], [1e-323, 2.0], [2e-323, 3.0], [5e-324, 4.0], [1.5e-323, 5.0]] * 4)
    return X, 2.0 * X[:, 1]


def _tiny_columns_huge_noise():
    rng = _rng()
    return rng.uniform(1.0, 5.0, (30, 2)) * 1e-300, rng.normal(size=30) * 1e150


def _narrow_positive_columns():
    # The power look's least-squares constant overflows exp().
    rng = _rng()
    return 1e4 + rng.uniform(0.0, 1.0, (30, 2)), rng.uniform(1.0, 2.0, 30)


def _integers():
    X = _rng().integers(-5, 6, (30, 2))
    return X, X[:, 0] * X[:, 1]


def _booleans():
    X = _rng().integers(0, 2, (30, 3)).astype(bool)
    return X, X[:, 0] ^ X[:, 1]


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(lambda: (_rng().uniform(1.0, 5.0, (30, 2)), np.zeros(30)), id="zeros"),
        pytest.param(lambda: (_rng().uniform(1.0, 5.0, (30, 2)), np.full(30, 3.7)), id="constant"),
        pytest.param(lambda: (_rng().uniform(1.0, 5.0, (30, 2)), np.full(30, -2.5e-200)), id="tiny-constant"),
        pytest.param(lambda: (_rng().uniform(1.0, 5.0, (30, 2)), np.full(30, 7e300)), id="huge-constant"),
        pytest.param(lambda: _rows(1), id="one-row"),
        pytest.param(lambda: _rows(2), id="two-rows"),
        pytest.param(lambda: _rows(3), id="three-rows"),
        pytest.param(lambda: (np.zeros((3, 1)), np.zeros(3)), id="three-rows-of-zeros"),
        pytest.param(_repeated_rows, id="repeated-rows"),
        pytest.param(_constant_column, id="constant-column"),
        pytest.param(_zero_column, id="zero-column"),
        pytest.param(_integers, id="integers"),
        pytest.param(_booleans, id="booleans"),
        pytest.param(_huge_columns_tiny_law, id="1e170-columns"),
        pytest.param(_subnormal_column, id="subnormal-column"),
        pytest.param(_tiny_columns_huge_noise, id="1e-300-columns-1e150-noise"),
        pytest.param(_narrow_positive_columns, id="narrow-positive-columns"),
    ],
)
def test_data_that_hold_almost_nothing_still_give_an_answer(data, tmp_path):
    X, y = data()
    est = VornRegressor(max_time=0.5).fit(X, y)
    assert_usable(est, np.asarray(X, dtype=float), np.asarray(y, dtype=float))
    assert_file_keeps_the_fit(est, np.asarray(X, dtype=float), tmp_path / "m.json")
    if not np.any(y) and len(y) >= 30:
        assert est.exact_ and params(est) == [0.0]


@pytest.mark.parametrize(
    "X, y, message",
    [
        ([[1.0], [np.nan]], [1.0, 2.0], "NaN"),
        ([[1.0], [2.0]], [1.0, np.inf], "infinity"),
        (np.zeros((0, 2)), np.zeros(0), "0 sample"),
    ],
)
def test_unusable_data_are_a_clear_value_error(X, y, message):
    with pytest.raises(ValueError, match=message):
        VornRegressor(max_time=0.5).fit(X, y)


def test_the_command_line_keeps_a_constant_of_any_magnitude(tmp_path):
    import pandas as pd

    import vorn_sr

    constant = -3.7e-250
    rng = np.random.default_rng(8)
    table = pd.DataFrame({"a": rng.uniform(1.0, 5.0, 30), "b": rng.uniform(1.0, 5.0, 30)})
    table["y"] = constant * table.a * table.b
    table.to_csv(tmp_path / "law.csv", index=False, float_format="%.17g")
    env = {**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(vorn_sr.__file__))}
    done = subprocess.run(
        [sys.executable, "-m", "vorn_sr.cli", "fit", "law.csv", "--target", "y", "--max-time", "1"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    printed = re.search(r"^y = (.*)$", done.stdout, re.MULTILINE).group(1)
    assert {float(n) for n in sympy.sympify(printed).atoms(sympy.Float)} == {constant}
    model = load_model(tmp_path / "law.model.json")
    assert params(model) == [constant]
    front = pd.read_csv(tmp_path / "law.front.csv")
    assert any(constant in {float(n) for n in sympy.sympify(text).atoms(sympy.Float)} for text in front["sympy"])
