"""Strategies: which stages a fit runs, in what order, and the engine
settings of their searches.

``compose`` hands each stage that applies its share of the budget left,
stops at the first final answer, and otherwise merges the fronts the stages
found. ``run`` also chooses the formula: the level search by the knee of
its front, the default strategy within its frame of held-out rows
(choice.py), on data scaled to the search's range (scaling.py).
"""

from __future__ import annotations

import dataclasses
import time

from vorn_sr._core import VornComplexityError
from vorn_sr._selection import chosen_index
from vorn_sr._stages.algebra import operators
from vorn_sr._stages.algebra.evaluation import pareto_front
from vorn_sr._stages.frame import all_rows, budget, choice, scaling, shown
from vorn_sr._stages.problem import rows
from vorn_sr._stages.stages.constant_free_search import ConstantFreeSearch
from vorn_sr._stages.stages.engine_search import EngineSearch
from vorn_sr._stages.stages.exact_look import ExactLook
from vorn_sr._stages.stages.power_law_factor import PowerLawFactor
from vorn_sr._stages.stages.stage import LEAST_SECONDS, Outcome
from vorn_sr._stages.stages.sum_of_terms import SumOfTerms
from vorn_sr._stages.stages.units_reduction import UnitsReduction

# The engine settings of the default strategy's searches.
_DEEPENING_ENGINE = {
    "fit": "levenberg_marquardt",
    "relative_exit_threshold": 1e-20,
    "scaled_ranking": True,
    "power_laws": True,
    "constant_free_round": True,
    "deepening_rounds": 4,
    "first_round_beam": 30,
    "generic_fingerprints": True,
}
# The level search reports its fit exact at its own exit threshold; the
# other strategies judge exactness by the rule of selection/exactness.py.
_LEVELS_EXACT = _DEEPENING_ENGINE["relative_exit_threshold"]

# The share of the budget left that the default strategy's search of y takes;
# an exact law ends it early, and otherwise the rest goes to sums of terms.
_SEARCH_SHARE = 0.5

# Each strategy: the engine settings (None: the level search itself) and the
# stages, exact ones first. The default strategy searches the formulas
# without constants first where that applies, so the power-law factor and
# the search of y leave out their own round without them where it covers it.
STRATEGIES = {
    "levels": (None, (UnitsReduction(), EngineSearch())),
    "deepening": (
        _DEEPENING_ENGINE,
        (
            ExactLook(), UnitsReduction(), PowerLawFactor(constant_free_first=True),
            ConstantFreeSearch(), EngineSearch(_SEARCH_SHARE, after_constant_free=True), SumOfTerms(),
        ),
    ),
}
DEFAULT_STRATEGY = "deepening"


def engine_settings(strategy, operator_list, allow_complex=True):
    """The engine settings dict for _core._search (None: the level search,
    which always computes in complex arithmetic)."""
    if not isinstance(strategy, str) or strategy not in STRATEGIES:
        raise ValueError(f"strategy must be one of {tuple(STRATEGIES)}, got {strategy!r}")
    settings = dict(STRATEGIES[strategy][0] or {})
    if settings and not allow_complex:
        settings["real_only"] = True
    mask = operators.operator_mask(operator_list)
    if mask is not None:
        settings["operator_mask"] = mask
    return settings or None


def run(strategy, problem, model_selection, started=None):
    """The choice.Choice of the strategy's stages on the problem, for a fit
    that started at ``started`` (a time.perf_counter() value; None: now)."""
    stages = STRATEGIES[strategy][1]
    if strategy == "levels":
        front, levels, exhausted = compose(stages, problem)
        chosen = chosen_index(front, model_selection, problem.mean(problem.y * problem.y))
        exact = bool(front) and front[0].error <= _LEVELS_EXACT * problem.mean(problem.y * problem.y)
        note = "lowest training error" if model_selection == "accuracy" else "the knee of the training error"
        selection = "accuracy" if model_selection == "accuracy" else "knee"
        return choice.Choice(front, chosen, selection, note, exact, levels, exhausted)
    looks = [stage for stage in stages if stage.sees_every_row]
    rest = [stage for stage in stages if stage not in looks]
    # On large data the front is chosen on rows covering it and confirmed on
    # all of them after, within the budget (all_rows.py, budget.py).
    clock = budget.Clock.start(problem.max_time, time.perf_counter() if started is None else started, problem.X)
    frame = rows.frame(problem)
    seconds = clock.stage_budget(problem.max_time, len(frame.y), len(problem.y))
    scales = scaling.Scaling.of(frame.X, frame.y)
    framed = dataclasses.replace(frame if scales is None else scales.scaled(frame), max_time=seconds)
    chosen = choice.run(
        lambda sample: shown.some_allowed(
            compose(rest, sample, name_stages=True, every_entry=True, allowed_only=True), sample
        ),
        framed, model_selection,
        look=(lambda everything: compose(looks, everything, name_stages=True, allowed_only=True)) if looks else None,
    )
    chosen = _in_simplest_form(chosen, scales, frame)
    chosen = all_rows.confirmed_choice(chosen, frame, problem, clock, model_selection, problem.max_time)
    chosen = shown.with_allowed_operators(chosen, problem, model_selection)
    return shown.as_front(chosen)


def _in_simplest_form(chosen, scales, problem):
    """The choice over the user's columns (when the stages saw them scaled),
    each formula with its constant subformulas folded and unit factors
    dropped, in the same order."""
    front = chosen.front
    if scales is not None:
        sample = rows.restricted(problem, rows.covering_rows(problem.X, problem.y, rows.SEARCH_ROWS)).X
        front = [scales.restored(r, sample) for r in front]
    return dataclasses.replace(chosen, front=[scaling.simplest(r, problem) for r in front])


def compose(stages, problem, name_stages=False, every_entry=False, allowed_only=False):
    """Runs the stages that apply in order, each on its share of the budget
    left, up to the first final answer; otherwise the merged front. The last
    stage that searched y reports how far its search got. Each stage is
    handed the front found so far. With every_entry, the stages' entries
    are returned all, not merged into one front, for a choice on other rows
    than these. With allowed_only, each stage's entries are written with
    the allowed operators or left out, and a final answer none of whose
    entries can be so written ends nothing."""
    remaining = problem.max_time
    fronts, levels, exhausted, ran_out = [], 0, False, None
    for stage in stages:
        if not stage.applies(problem):
            continue
        if name_stages:
            problem.say(f"Stage: {stage.title}\n")
        started = time.perf_counter()
        seconds = None if remaining is None else stage.share_for(problem) * remaining
        try:
            outcome = stage.run(problem, seconds, _merged(fronts))
        except VornComplexityError as error:
            # Its share ran out before its first level: what the stages
            # before it found still stands, and those after it may still
            # find something in the time left.
            ran_out = error
            outcome, exhausted = Outcome([], levels_finished=None), True
        if allowed_only:
            outcome = shown.allowed_outcome(outcome, problem)
        if outcome.final:
            return outcome.front, outcome.levels_finished, outcome.budget_exhausted
        if outcome.levels_finished is not None:
            levels, exhausted = outcome.levels_finished, outcome.budget_exhausted or exhausted
        took = time.perf_counter() - started
        if remaining is not None:
            remaining = max(remaining - took, LEAST_SECONDS)
        if outcome.front:
            fronts.append(outcome.front)
    if not fronts and ran_out is not None:
        raise ran_out
    if every_entry:
        return [r for front in reversed(fronts) for r in front], levels, exhausted
    return _merged(fronts), levels, exhausted


def _merged(fronts):
    # The last stage's entries first: on a tie the search over every column
    # stays.
    if len(fronts) <= 1:
        return fronts[0] if fronts else []
    return pareto_front([r for front in reversed(fronts) for r in front])
