"""What the user sees of a fit under the default strategy: formulas with the
allowed operators only, a front without duplicate or dominated entries, and
predictions that agree with the exported formula off the training rows."""

import os
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("sklearn")

import vorn_sr._core as _core
from vorn_sr import _selection
from vorn_sr._stages.algebra.allowed_forms import written_with
from vorn_sr._stages.algebra.evaluation import real_predicted
from vorn_sr._stages.algebra.operators import OPERATOR_IDS, operator_mask
from vorn_sr._stages.algebra.rewriting import postfix
from vorn_sr.sklearn import VornRegressor

OPERATOR = re.compile(r"([A-Za-z]+)\(")
RNG = np.random.default_rng(11)
X2 = RNG.uniform(0.5, 2.0, size=(40, 2))

# -- operators= holds ------------------------------------------------------------

_UNARY = ["Neg", "Inv", "Square", "Cube", "Sqrt"]
_BINARY = ["Plus", "Subtract", "Times", "Divide"]
# Powers of two and -1: their reciprocals and negations are exact, so a
# rewritten formula computes the same values to the last bits.
_leaf = st.one_of(
    st.builds(lambda i: ("var", i), st.integers(0, 1)),
    st.builds(lambda c: ("param", c, 0.0), st.sampled_from([-2.0, -1.0, 0.5, 2.0, 4.0])),
)
_trees = st.recursive(
    _leaf,
    lambda inner: st.one_of(
        st.builds(lambda name, a: ("op", name, a), st.sampled_from(_UNARY), inner),
        st.builds(lambda name, a, b: ("op", name, a, b), st.sampled_from(_BINARY), inner, inner),
    ),
    max_leaves=6,
)


def _values(tokens):
    return np.frombuffer(_core._predict(_core._result_from_postfix(tokens, 0.0), X2), dtype=np.float64)


@settings(max_examples=300)
@given(_trees, st.sets(st.sampled_from(_UNARY + _BINARY), min_size=1))
def test_a_formula_is_written_with_the_allowed_operators_or_not_at_all(tree, allowed):
    tokens = postfix(tree)
    rewritten = written_with(tokens, operator_mask(sorted(allowed)))
    used = {token[1] for token in tokens if token[0] == "op"}
    if rewritten is None:
        # Every operator but Sqrt has an equivalent in Plus, Times and Divide.
        assert "Sqrt" in used - allowed or not {"Plus", "Times", "Divide"} <= allowed
        return
    assert {token[1] for token in rewritten if token[0] == "op"} <= allowed
    before, after = _values(tokens), _values(rewritten)
    scale = np.nanmax(np.abs(before), initial=0.0) if np.any(np.isfinite(before)) else 0.0
    np.testing.assert_allclose(after, before, rtol=1e-12, atol=1e-12 * scale, equal_nan=True)


# The operators each kind of stage writes its formulas with: the exact looks,
# the sums of terms, the power-law factor. Subsets around them make those
# stages run and write what they must rewrite.
_STAGE_OPERATORS = [
    {"Plus", "Times", "Divide", "Inv", "Square", "Cube"},
    {"Plus", "Times"},
    {"Times", "Divide", "Inv", "Square", "Cube"},
]
_subsets = st.builds(
    lambda base, extra: base | extra,
    st.one_of(st.sampled_from(_STAGE_OPERATORS), st.builds(lambda op: {op}, st.sampled_from(_BINARY))),
    st.sets(st.sampled_from(list(OPERATOR_IDS)), max_size=3),
)


@pytest.mark.parametrize(
    "target",
    [
        lambda X: X[:, 0] ** 4 - X[:, 0] * X[:, 1] + 2.0,  # an exact law of the looks
        lambda X: 1.5 * X[:, 0] ** 2 - np.sqrt(X[:, 1]) + 0.05 * np.sin(40 * X[:, 1]),  # no exact law
    ],
    ids=["polynomial", "no exact law"],
)
@settings(max_examples=3)
@given(allowed=_subsets)
def test_every_front_entry_uses_only_the_allowed_operators(target, allowed):
    est = VornRegressor(max_complexity=3, beam_width=20, operators=sorted(allowed)).fit(X2, target(X2))
    for result in est.pareto_front_:
        assert set(OPERATOR.findall(result.formula)) <= allowed, result.formula
    assert any(result is est.result_ for result in est.pareto_front_)


def test_a_law_the_operators_cannot_write_is_refused_plainly():
    pytest.importorskip("pint")
    L, g = X2[:, 0], 9.0 + X2[:, 1]
    est = VornRegressor(max_complexity=4, operators=["+", "*", "/"])
    # The only consistent law, sqrt(L/g), needs a square root.
    with pytest.raises(ValueError, match="operators allowed"):
        est.fit(np.column_stack([L, g]), 2 * np.pi * np.sqrt(L / g), X_units=["m", "m/s**2"], y_units="s")


# -- the front is a front ----------------------------------------------------------


class _Entry:
    def __init__(self, complexity, error):
        self.complexity, self.error = complexity, error


@pytest.mark.parametrize(
    "entries, chosen, front, last_apart",
    [
        # A later writing of the same law, at rounding of its error, is no step.
        ([(8, 0.0246), (7, 0.024816616942094895), (6, 0.024816616942094905), (1, 109.0)], 2, [8, 6, 1], False),
        # The least-squares line below a simpler, better entry: left out...
        ([(6, 0.012), (9, 10.4), (2, 65.0)], 0, [6, 2], False),
        # ... unless chosen, then listed after the front.
        ([(6, 0.012), (9, 10.4), (2, 65.0)], 1, [6, 2, 9], True),
        # Of two equal entries the chosen one stays.
        ([(3, 1.0), (3, 1.0), (1, 5.0)], 1, [3, 1], False),
    ],
)
def test_the_front_shown_has_no_duplicate_and_no_dominated_entry(entries, chosen, front, last_apart):
    results = [_Entry(c, e) for c, e in entries]
    shown, index = _selection.shown_front(results, chosen)
    assert [r.complexity for r in shown] == front
    assert shown[index] is results[chosen]
    assert _selection.on_front(shown) == [True] * (len(shown) - last_apart) + [False] * last_apart


def test_a_noisy_law_lists_a_true_front():
    m, v = RNG.uniform(1, 5, 60), RNG.uniform(1, 5, 60)
    y = 0.5 * m * v**2 * (1 + 0.01 * RNG.standard_normal(60))
    est = VornRegressor(max_time=3).fit(np.column_stack([m, v]), y)
    on = _selection.on_front(est.pareto_front_)
    front = sorted((r for r, flag in zip(est.pareto_front_, on) if flag), key=lambda r: r.complexity)
    assert all(a.error > b.error for a, b in zip(front, front[1:]))
    assert len({r.formula for r in front}) == len(front)
    # Only the chosen formula may be off the front, as the last entry.
    assert all(on[:-1]) and (on[-1] or est.pareto_front_[-1] is est.result_)


@pytest.fixture
def chosen_off_the_front():
    """A fit whose chosen formula, the line 2*x0 + x1 + 1, is dominated by x0*x1."""
    est = VornRegressor(max_complexity=3).fit(X2, X2[:, 0] * X2[:, 1])
    product = _core._result_from_postfix([("var", 0), ("var", 1), ("op", "Times", 2)], 0.0)
    line = _core._result_from_postfix(
        [("var", 0), ("param", 2.0, 0.0), ("op", "Times", 2), ("var", 1), ("op", "Plus", 2),
         ("param", 1.0, 0.0), ("op", "Plus", 2)], 1.5)
    est.pareto_front_, est.result_, est._data_facts, est._equations = [product, line], line, None, None
    return est


def test_a_chosen_formula_off_the_front_is_listed_apart(chosen_off_the_front, capsys):
    pytest.importorskip("pandas")
    from vorn_sr import cli

    est = chosen_off_the_front
    assert list(est.equations_["on_front"]) == [True, False]
    cli._print_front(est, "y")
    lines = capsys.readouterr().out.splitlines()
    apart = next(i for i, line in enumerate(lines) if "off the front" in line)
    assert lines[apart + 1].startswith("*") and "x0" in lines[apart + 1]
    assert not any(line.startswith("*") for line in lines[:apart])


# matplotlib aborts under a preloaded AddressSanitizer (as in test_plot_front.py).
@pytest.mark.skipif(
    os.environ.get("VORN_SANITIZED_MODULE") == "1", reason="matplotlib cannot run under a preloaded AddressSanitizer"
)
def test_the_plotted_staircase_leaves_out_a_chosen_formula_off_the_front(chosen_off_the_front):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    ax = chosen_off_the_front.plot_front()
    (staircase,) = ax.lines
    assert list(staircase.get_xdata()) == [3]
    assert any("off the front" in text.get_text() for text in ax.get_legend().get_texts())


# -- predict agrees with the exported formula -------------------------------------


@pytest.mark.parametrize(
    "law, outside",
    [(lambda x: np.sqrt(x - 1.0), [0.5, -2.0]), (np.log, [-1.0, -0.5])],
    ids=["sqrt(x-1)", "log(x)"],
)
def test_predict_is_nan_where_the_formula_has_no_real_value(law, outside):
    x = np.linspace(1.0, 3.0, 40)[:, None]
    rows = np.array([[2.0], [outside[0]], [1.5], [outside[1]]])
    # Without a budget: both fits find the law the same way, however busy the machine.
    real = VornRegressor(max_complexity=4).fit(x, law(x[:, 0]))
    complex_ = VornRegressor(max_complexity=4, allow_complex=True).fit(x, law(x[:, 0]))
    assert real.exact_ and real.result_.formula == complex_.result_.formula
    got, before = real.predict(rows), complex_.predict(rows)
    assert np.isnan(got[[1, 3]]).all() and np.isfinite(before).all()
    # On the domain both agree with the law; off it, allow_complex keeps the
    # real part of the complex value.
    np.testing.assert_allclose(got[[0, 2]], law(rows[[0, 2], 0]), rtol=1e-12)
    np.testing.assert_array_equal(got[[0, 2]], before[[0, 2]])
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(before[[1, 3]], np.real(law(rows[[1, 3], 0].astype(complex))), atol=1e-12)


def test_predict_gives_the_real_value_where_complex_arithmetic_meets_an_infinity():
    # 2 / ((1/x**3)**2 / sqrt(x)) is 2 * x**6.5: 0 at x = 0, as the NumPy form
    # computes it, where the complex evaluation gives NaN; none at x = -1.
    tokens = [("param", 2.0, 0.0), ("var", 0), ("op", "Cube", 1), ("op", "Inv", 1), ("op", "Square", 1),
              ("var", 0), ("op", "Sqrt", 1), ("op", "Divide", 2), ("op", "Divide", 2)]
    result = _core._result_from_postfix(tokens, 0.0)
    rows = np.array([[0.0], [-1.0], [4.0]])
    assert np.isnan(np.asarray(result.predict(rows))[0])
    got = real_predicted(result, rows)
    with np.errstate(all="ignore"):
        exported = eval(result.to_python().replace("v_{0}", "rows[:, 0]"), {"np": np, "rows": rows})
    assert got[0] == 0.0 and np.isnan(got[1]) and got[2] == pytest.approx(2 * 4.0**6.5, rel=1e-14)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(exported))
