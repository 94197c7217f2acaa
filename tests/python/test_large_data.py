"""Large data: the passes over the rows that go a block at a time, the front
chosen on rows covering the data and confirmed on all of them, and what the
clock leaves out. The sizes that make it matter are the benchmark's
(bench/large_data.py); here the blocks and the frame are made small."""

import time

import numpy as np
import pytest

pytest.importorskip("sklearn")
pytest.importorskip("scipy")

import vorn_sr._core as _core
from vorn_sr._stages.algebra import evaluation
from vorn_sr._stages.frame import all_rows, budget, choice
from vorn_sr._stages.problem import rows
from vorn_sr._stages.problem.problem import Problem
from vorn_sr.sklearn import VornRegressor

RNG = np.random.default_rng(11)


def result(tokens, error=0.0):
    return _core._result_from_postfix(tokens, error)


def plain_covering_rows(X, y, count):
    """covering_rows as its docstring says it, over whole arrays."""
    extremes = sorted({int(f(c)) for c in [*X.T, y] for f in (np.argmin, np.argmax)})[:count]
    rest = np.setdiff1d(np.arange(X.shape[0]), extremes, assume_unique=True)
    drawn = np.random.default_rng(rows._SEED).choice(rest, size=count - len(extremes), replace=False)
    return np.sort(np.concatenate([np.asarray(extremes, dtype=np.int64), drawn]))


def test_passes_a_block_at_a_time_agree_with_numpy_over_whole_arrays(monkeypatch):
    monkeypatch.setattr(rows, "_BLOCK", 64)
    monkeypatch.setattr(evaluation, "_BLOCK", 64)
    for trial in range(40):
        n, k = int(RNG.integers(65, 400)), int(RNG.integers(1, 4))
        # Few distinct values: ties for the least and greatest, repeated rows.
        X = RNG.integers(-2, 3, size=(n, k)).astype(float)
        y = RNG.integers(0, 3, size=n).astype(float)
        if trial % 4 == 0:
            X[RNG.integers(n), 0] = np.nan
        assert rows._least_and_greatest(X, y) == [int(f(c)) for c in [*X.T, y] for f in (np.argmin, np.argmax)]
        assert rows.positive_columns(X) == [bool(np.all(X[:, j] > 0)) for j in range(k)]
        if trial % 4:
            assert np.array_equal(rows.covering_rows(X, y, 40), plain_covering_rows(X, y, 40))
        bits = np.column_stack([X, y]).view(np.uint64)
        key = np.full(n, np.uint64(rows._SEED))
        with np.errstate(over="ignore"):
            for column in bits.T:
                key = rows._mix(key ^ column)
        assert np.array_equal(rows.row_keys(X, y), key)
        root = result([("var", 0), ("op", "Sqrt", 1)])
        whole = np.frombuffer(_core._predict(root, X), dtype=np.float64)
        assert whole.tobytes() == evaluation.predicted(root, X).tobytes()
        assert evaluation.real_on(root, X) == _core._real_on(root, X)
        assert _core._predict_real(root, X) == (whole.tobytes(), _core._real_on(root, X))


def test_an_exact_law_on_more_rows_than_the_frame_is_confirmed_on_all_of_them(monkeypatch):
    monkeypatch.setattr(rows, "FRAME_ROWS", 400)
    X = RNG.uniform(1.0, 3.0, (3000, 4))
    y = X[:, 0] * X[:, 1] / (X[:, 2] + X[:, 3])
    est = VornRegressor().fit(X, y)
    assert est.exact_ and "400 rows covering the data" in est.selection_note_
    for r in est.pareto_front_:  # every error is the one on all 3000 rows
        values = np.frombuffer(_core._predict(r, X), dtype=np.float64)
        assert r.error == pytest.approx(np.mean((values - y) ** 2), rel=1e-9, abs=1e-300)
    assert len(est._data_facts["real"]) == len(est.pareto_front_)


def test_the_confirmation_on_every_row_leaves_out_what_fails_there_or_has_no_time():
    X = RNG.uniform(1.0, 2.0, (1000, 2))
    X[700, 0] = -1.0  # a row beyond the frame where a square root leaves the real axis
    y = np.sqrt(np.abs(X[:, 0])) + 0.01 * X[:, 1]
    problem = Problem(X, y, None, None, None, None, None, {"real_only": True})
    frame = rows.restricted(problem, np.arange(500))
    root = result([("var", 0), ("op", "Sqrt", 1)], 1e-5)
    line = result([("var", 0), ("param", 0.5, 0.0), ("op", "Times", 2)], 1e-2)
    made = choice.Choice([root, line], 0, "held-out", "chosen", False, 3, False)

    def confirmed(deadline_in, max_time=10.0):
        clock = budget.Clock(None if deadline_in is None else time.perf_counter() + deadline_in, 1e-6)
        return all_rows.confirmed_choice(made, frame, problem, clock, "best", max_time)

    # Not real on row 700: the square root drops out, the knee of the rest decides.
    got = confirmed(None)
    assert [r.formula for r in got.front] == [line.formula] and got.chosen == 0 and got.real == [True]
    assert got.front[0].error == pytest.approx(np.mean((0.5 * X[:, 0] - y) ** 2))
    assert "not finite on every row" in got.note
    # The deadline just passed: the chosen formula is still confirmed (within a
    # few per cent of max_time), the rest is left out and the note says so.
    late = all_rows.confirmed_choice(
        choice.Choice([line, root], 0, "held-out", "chosen", False, 3, False), frame, problem,
        budget.Clock(time.perf_counter() - 0.1, 1e-6), "best", 10.0,
    )
    assert [r.formula for r in late.front] == [line.formula] and "1 of the front's formulas left out" in late.note
    # Long past: even the chosen one keeps its frame errors, as the note says.
    gone = confirmed(-60.0)
    assert gone.front == made.front and "max_time left no time for all 1000" in gone.note
    # A frame that is all of the data: nothing to confirm again.
    assert all_rows.confirmed_choice(made, problem, problem, budget.Clock(None, 0.0), "best", None) is made
