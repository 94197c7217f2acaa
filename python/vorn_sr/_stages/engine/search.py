"""The engine's search as every stage runs it: the level search (or the
strategy's engine settings) over the problem's columns, continued from a
checkpoint file or a warm start when one belongs to it, with the state
saved after each finished level."""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Callable, Optional

import vorn_sr._core as _core
from vorn_sr import _checkpoint
from vorn_sr._stages.algebra import operators


@dataclasses.dataclass
class Resumption:
    """Where the search of one fit saves its state, and what it may go on
    from. ``head`` is what a saved state must match (see search_settings).
    ``previous`` is the state kept from the last fit, and ``keep`` stores
    the newest one."""

    head: dict
    path: Optional[str]
    warm_start: bool
    previous: Optional[tuple]
    keep: Callable[[Optional[tuple]], None]


def search_settings(params, engine, units_plan):
    """What a saved state must match of the estimator's parameters: everything
    that shapes the search, not the budget, the output or where the scoring
    runs. The engine itself judges max_complexity, which may grow."""
    return {
        "complexity_penalty": float(params["complexity_penalty"]),
        "beam_width": int(params["beam_width"]),
        "alpha": float(params["alpha"]),
        "l1_ratio": float(params["l1_ratio"]),
        "operators": operators.operator_names((engine or {}).get("operator_mask")),
        "X_units": None if units_plan is None else list(units_plan["X_units"]),
        "y_units": None if units_plan is None else units_plan["y_units"],
        "dimensionless_constants": bool(params["dimensionless_constants"]),
    }


def resumption(strategy, settings, X, y, weights, checkpoint, warm_start, previous, keep):
    """The Resumption of a fit over (X, y) and its row weights (None:
    unweighted), as the search sees the data."""
    head = _checkpoint.header(strategy, settings, _checkpoint.data_digest(X, y, weights))
    path = None if checkpoint is None else os.fspath(checkpoint)
    return Resumption(head, path, bool(warm_start), previous, keep)


def without_constant_free_round(problem):
    """The problem whose search leaves out the round without constants: with
    a budget, that round (narrow, to the deepest level) can take the whole
    share before a single constant is fitted, and exp(C*x) is never tried."""
    if not (problem.engine and problem.engine.get("constant_free_round")):
        return problem
    return dataclasses.replace(problem, engine=dict(problem.engine, constant_free_round=False))


def _resumable_engine(problem, state):
    """(engine, None) for the engine settings that continue ``state``, or
    (None, what differs). A state saved with or without the round without
    constants (a fit with or without a budget) continues under the plan
    that saved it."""
    searcher, n_features, engine = problem.searcher, problem.X.shape[1], problem.engine
    problem_text = _core._resume_problem(searcher, state, n_features, engine)
    if problem_text is None:
        return engine, None
    if engine and engine.get("deepening_rounds"):
        other = dict(engine, constant_free_round=not engine.get("constant_free_round"))
        if _core._resume_problem(searcher, state, n_features, other) is None:
            return other, None
    return None, problem_text


def _resume_state(problem, plan: Resumption) -> Any:
    """(the saved state this search continues from, the engine settings that
    continue it), or (None, the problem's own); a checkpoint file written for
    another fit is a ValueError saying what differs."""
    if plan.path is not None:
        blob = _checkpoint.read(plan.path)
        if blob is not None:
            saved, state = _checkpoint.decode(blob, plan.path)
            problems = _checkpoint.differences(saved, plan.head)
            engine = None
            if not problems:
                try:
                    engine, problem_text = _resumable_engine(problem, state)
                except ValueError as error:
                    raise ValueError(f"The checkpoint {plan.path!r} is unreadable: {error}") from None
                problems = [] if problem_text is None else [problem_text]
            if problems:
                raise ValueError(
                    f"The checkpoint {plan.path!r} does not belong to this fit: " + "; ".join(problems)
                    + ". Delete it or choose another checkpoint path to start a new search."
                )
            return state, engine
    if plan.warm_start and plan.previous is not None:
        saved, state = plan.previous
        if not _checkpoint.differences(saved, plan.head):
            engine, problem_text = _resumable_engine(problem, state)
            if problem_text is None:
                return state, engine
    return None, problem.engine


# Over more columns than this, the formulas whose constants overflow at the
# fingerprint's probes are many, and fitting them all slows every level more
# than the steep exponentials among them are worth.
_GENERIC_FINGERPRINT_COLUMNS = 2


def search(problem, seconds, resume=None, on_state=None):
    """(results, levels finished, budget exhausted) of the engine's search;
    ``resume`` continues it from a state saved within this fit, and
    ``on_state`` receives every state it saves."""
    if problem.engine and problem.engine.get("generic_fingerprints") and (
        problem.X.shape[1] > _GENERIC_FINGERPRINT_COLUMNS
    ):
        problem = dataclasses.replace(problem, engine=dict(problem.engine, generic_fingerprints=False))
    plan = problem.resumption
    if plan is None:
        extra = {} if on_state is None else {"checkpoint": on_state, "resume": resume}
        return _core._search(
            problem.searcher, problem.X, problem.y, max_time=seconds, on_line=problem.on_line,
            scorer=problem.scorer, engine=problem.engine, weights=problem.weights, **extra,
        )
    if resume is None:
        resume, engine = _resume_state(problem, plan)
        # The state this fit starts from stays continuable until it saves a newer one.
        plan.keep(None if resume is None else (plan.head, resume))
    else:
        engine = _resumable_engine(problem, resume)[0] or problem.engine
    problem = dataclasses.replace(problem, engine=engine)

    def save(state):
        # Kept as it comes, so that a fit cut short by Ctrl-C or an error
        # can still be continued with warm_start.
        plan.keep((plan.head, state))
        if plan.path is not None:
            _checkpoint.write_atomic(plan.path, _checkpoint.encode(plan.head, state))
        if on_state is not None:
            on_state(state)

    return _core._search(
        problem.searcher, problem.X, problem.y, max_time=seconds, on_line=problem.on_line,
        scorer=problem.scorer, engine=problem.engine, checkpoint=save, resume=resume, weights=problem.weights,
    )
