"""The default strategy's frame: its sums of terms, its floor and guards,
and how it chooses where no exact law exists."""

import numpy as np
import pytest

pytest.importorskip("sklearn")
pytest.importorskip("scipy")

import vorn_sr._core as _core
from vorn_sr._stages.problem import rows
from vorn_sr._stages.problem.problem import Problem
from vorn_sr._stages.selection import pole_check
from vorn_sr._stages.stages.sum_of_terms import SumOfTerms
from vorn_sr.sklearn import VornRegressor

RNG = np.random.default_rng(7)


def result(tokens, error=0.0):
    return _core._result_from_postfix(tokens, error)


def test_a_sum_of_front_terms_is_refitted_jointly_to_the_law():
    X = RNG.uniform(-2, 2, (120, 2))
    y = 1.5 * np.sin(X[:, 0] + 0.3) - 0.7 * X[:, 1] ** 3 + 4.0
    # Terms as a search leaves them: a scale and offset around each, and a
    # constant inside the sine that is off.
    front = [
        result([("var", 0), ("param", 0.1, 0.0), ("op", "Plus", 2), ("op", "Sin", 1), ("param", 2.0, 0.0),
                ("op", "Times", 2), ("param", 1.0, 0.0), ("op", "Plus", 2)], 1.0),
        result([("var", 1), ("op", "Cube", 1), ("param", 3.0, 0.0), ("op", "Times", 2)], 2.0),
    ]
    problem = Problem(X, y, None, None, None, None, None, None)
    outcome = SumOfTerms().run(problem, None, front)
    best = min(outcome.front, key=lambda r: r.error)
    assert best.error <= 1e-20 * np.mean(y * y)
    # c0 + c1*sin(x0 + c) + c2*cube(x1): the terms without their own scales.
    assert best.complexity == 13


@pytest.mark.parametrize(
    "tokens, finite",
    [
        ([("param", 1.0, 0.0), ("var", 0), ("param", 0.37, 0.0), ("op", "Subtract", 2), ("op", "Divide", 2)], False),
        ([("var", 0), ("op", "Square", 1), ("var", 1), ("op", "Plus", 2)], True),
        ([("var", 1), ("op", "Log", 1)], False),  # x1 crosses 0 in the box
        ([("param", 3.0, 0.0), ("var", 0), ("op", "Times", 2), ("op", "Tan", 1)], False),  # 3*x0 passes pi/2
    ],
)
def test_formulas_that_diverge_inside_the_box_are_found_out(tokens, finite):
    X = np.column_stack([np.linspace(0.0, 1.0, 30), RNG.uniform(-1, 1, 30)])
    y = X[:, 0] ** 2 + X[:, 1]
    assert pole_check.finite_on_box(result(tokens), pole_check.box_sample(X), y) == finite


def test_the_held_out_rows_follow_the_rows_values_not_their_order():
    X = RNG.normal(size=(300, 3))
    y = RNG.normal(size=300)
    fit, held = rows.held_out_split(X, y)
    order = RNG.permutation(300)
    fit2, held2 = rows.held_out_split(X[order], y[order])
    assert sorted(map(tuple, X[held])) == sorted(map(tuple, X[order][held2]))
    assert 0.15 < len(held) / 300 < 0.35 and len(fit) + len(held) == 300
    assert rows.held_out_split(X[:20], y[:20]) is None


@pytest.mark.parametrize(
    "n_rows, noise, selection, exact",
    [
        (200, 0.0, "knee", True),  # an exact law: the simplest exact formula
        (200, 0.3, ("held-out", "cross-validation"), False),
        # Too few rows to hold any out: description length, then the front's
        # other entries, the line and the sparse model in cross-validation.
        (24, 0.3, ("description length", "cross-validation"), False),
    ],
)
def test_how_the_estimator_chooses(n_rows, noise, selection, exact):
    X = RNG.uniform(-2, 2, (n_rows, 3))
    y = 2.0 * X[:, 0] - X[:, 1] * X[:, 2] + noise * RNG.normal(size=n_rows)
    est = VornRegressor(max_time=2.0, max_complexity=6).fit(X, y)
    assert est.selection_ in ((selection,) if isinstance(selection, str) else selection)
    assert est.exact_ is exact
    assert ("too few" in est.selection_note_) == (n_rows == 24)
    if not exact:
        # The least-squares line is a floor: the front holds it or an entry
        # at most as complex that fits the rows better.
        A = np.column_stack([np.ones(n_rows), X])
        line = float(np.mean((A @ np.linalg.lstsq(A, y, rcond=None)[0] - y) ** 2))
        assert min(r.error for r in est.pareto_front_ if r.complexity <= 13) <= line * (1 + 1e-9)
    assert est.pareto_front_[0].error <= np.var(y)
