"""The front chosen on a frame of rows, confirmed on every row of the data.

On data larger than the frame (rows.FRAME_ROWS), the stages' front is
confirmed and chosen on rows covering the data; then each formula of the
chosen front goes once over all the rows, a block at a time, for its error
there and whether it stays finite and real on every row. The chosen formula
goes first, then the others, lowest error first, as long as the clock allows;
a formula the clock leaves no time for is left out of the front rather than
shown with an error on other rows than the rest. A formula that is not
finite on every row (or not real where the fit wants real formulas) is left
out too; if it was the chosen one, the knee of the rest decides.
"""

from __future__ import annotations

import dataclasses
import math
import time

import numpy as np

import vorn_sr._core as _core
from vorn_sr._selection import chosen_index
from vorn_sr._stages.selection import exactness

# Rows a formula is evaluated on at a time: the engine copies the rows it
# evaluates, and a block keeps that copy small.
_BLOCK = 1 << 16
# The chosen formula is confirmed even when the clock says it ends this share
# of max_time late; beyond that it keeps its error on the frame, and the note
# says so.
_GRACE = 0.05


def confirmed_choice(chosen, frame, problem, clock, model_selection, max_time):
    """The Choice made on ``frame`` (a covering subsample of ``problem``,
    the user's rows) with its front confirmed on all of problem's rows, and
    ``real`` telling for each formula whether it stays real there; the
    choice itself when the frame is the problem."""
    if frame is problem:
        return chosen
    front = chosen.front
    order = [chosen.chosen] + [i for i in range(len(front)) if i != chosen.chosen]
    outcome = {}
    for i in order:
        result = front[i]
        cost = clock.pass_seconds(len(problem.y), len(result._postfix()))
        left = clock.left()
        grace = 0.0 if i != chosen.chosen or max_time is None else _GRACE * max_time
        if left is not None and cost > left + grace:
            outcome[i] = "late"
            continue
        outcome[i] = _on_all_rows(result, problem, None if i == chosen.chosen else clock.deadline)
    n_frame, n_all = len(frame.y), len(problem.y)
    said = f"; chosen on {n_frame} rows covering the data, the errors taken on all {n_all} rows"
    if outcome[chosen.chosen] == "late":
        # No time for even the chosen formula: the frame's front stands.
        real = [_core._real_on(r, frame.X) for r in front]
        note = chosen.note + (
            f"; chosen and confirmed on {n_frame} rows covering the data (max_time left no time for all {n_all})"
        )
        return dataclasses.replace(chosen, note=note, real=real)
    kept = [(i, outcome[i]) for i in order if outcome[i] not in (None, "late")]
    late = sum(1 for i in order if outcome[i] == "late")
    entries = sorted(
        ((_core._result_from_postfix(front[i]._postfix(), error), real, i) for i, (error, real) in kept),
        key=lambda entry: (entry[0].error, entry[0].complexity),
    )
    if not entries:
        note = chosen.note + f"; no formula of the front is finite on all {n_all} rows"
        real = [_core._real_on(r, frame.X) for r in front]
        return dataclasses.replace(chosen, note=note, real=real)
    new_front = [r for r, _, _ in entries]
    at = next((k for k, (_, _, i) in enumerate(entries) if i == chosen.chosen), None)
    exact = chosen.exact
    if at is None:
        at = chosen_index(new_front, model_selection, _mean_square(problem.y, problem.weights))
        said += "; the formula chosen on them is not finite on every row: the knee of the rest"
        exact = False
    else:
        if model_selection == "accuracy":
            at = 0  # the lowest error, now on every row
        exact = exact and _still_exact(new_front[at].error, front[entries[at][2]].error, frame)
    if chosen.exact and not exact:
        said += "; exact on them, not on every row"
    if late:
        said += f"; {late} of the front's formulas left out: max_time left no time to confirm them on every row"
    return dataclasses.replace(
        chosen, front=new_front, chosen=at, note=chosen.note + said, exact=exact, real=[r for _, r, _ in entries]
    )


def _still_exact(error, frame_error, frame):
    """Whether a law found exact on the frame (selection/exactness.py: at
    rounding, and extrapolating) holds on every row too: its error there at
    the rounding level of the frame's rows, or within a few times its error
    on them, which the frame's rows, covering the data, judged."""
    return error <= max(4.0 * frame_error, exactness.rounding_level(frame.y, frame.weights))


def _mean_square(y, weights):
    """The (weighted) mean of y**2, a block at a time."""
    total = 0.0
    for start in range(0, len(y), _BLOCK):
        squares = np.square(y[start:start + _BLOCK])
        total += float(np.sum(squares if weights is None else weights[start:start + _BLOCK] * squares))
    return total / max(len(y), 1)


def _on_all_rows(result, problem, deadline):
    """(the result's error on all the problem's rows, whether it stays real
    on all of them) in one pass; None when it is not finite on every row,
    or not real where the problem wants real formulas; "late" when the
    deadline (None: none) passes first."""
    X, y, weights = problem.X, problem.y, problem.weights
    total, real = 0.0, True
    for start in range(0, len(y), _BLOCK):
        if deadline is not None and time.perf_counter() > deadline:
            return "late"
        rows = X[start:start + _BLOCK]
        if real:
            values, real = _core._predict_real(result, rows)
            if not real and problem.real_only:
                return None
        else:
            values = _core._predict(result, rows)
        values = np.frombuffer(values, dtype=np.float64)
        if not np.all(np.isfinite(values)):
            return None
        squares = np.square(values - y[start:start + _BLOCK])
        total += float(np.sum(squares if weights is None else weights[start:start + _BLOCK] * squares))
    error = total / len(y)
    return (error, real) if math.isfinite(error) else None
