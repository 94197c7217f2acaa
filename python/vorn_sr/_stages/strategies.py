"""Strategies: which stages a fit runs, in what order, and the engine
settings of their searches.

``run`` hands each stage that applies its share of the budget left, stops at
the first final answer, and otherwise merges the fronts the stages found.
"""

from __future__ import annotations

import time

from vorn_sr._stages import operators
from vorn_sr._stages.engine_search import EngineSearch
from vorn_sr._stages.formulas import pareto_front
from vorn_sr._stages.power_law_factor import PowerLawFactor
from vorn_sr._stages.rational_look import RationalLook
from vorn_sr._stages.units_reduction import UnitsReduction

# The engine settings of the default strategy's searches.
_DEEPENING_ENGINE = {
    "fit": "levenberg_marquardt",
    "relative_exit_threshold": 1e-20,
    "scaled_ranking": True,
    "power_laws": True,
    "constant_free_round": True,
    "deepening_rounds": 4,
    "first_round_beam": 30,
}
# As exact as the deepening search's own exit: a rational law or a factored
# search this close ends the fit.
_EXACT = _DEEPENING_ENGINE["relative_exit_threshold"]

# Each strategy: the engine settings (None: the level search itself) and the
# stages, exact ones first.
STRATEGIES = {
    "levels": (None, (UnitsReduction(), EngineSearch())),
    "deepening": (
        _DEEPENING_ENGINE,
        (RationalLook(_EXACT), UnitsReduction(), PowerLawFactor(_EXACT), EngineSearch()),
    ),
}
DEFAULT_STRATEGY = "deepening"

# Spent, at least, on a stage that starts after the budget is gone, so that
# it still returns what its first level gives.
_LEAST_SECONDS = 1e-3


def engine_settings(strategy, operator_list):
    """The engine settings dict for _core._search (None: the level search)."""
    if not isinstance(strategy, str) or strategy not in STRATEGIES:
        raise ValueError(f"strategy must be one of {tuple(STRATEGIES)}, got {strategy!r}")
    settings = dict(STRATEGIES[strategy][0] or {})
    mask = operators.operator_mask(operator_list)
    if mask is not None:
        settings["operator_mask"] = mask
    return settings or None


def run(strategy, problem):
    """(front, levels finished, budget exhausted) of the strategy's stages on
    the problem."""
    return compose(STRATEGIES[strategy][1], problem)


def compose(stages, problem):
    """Runs the stages that apply in order, each on its share of the budget
    left, up to the first final answer; otherwise the merged front. The last
    stage to run reports how far its search got."""
    remaining = problem.max_time
    fronts, outcome = [], None
    for stage in stages:
        if not stage.applies(problem):
            continue
        started = time.perf_counter()
        outcome = stage.run(problem, None if remaining is None else stage.share * remaining)
        if outcome.final:
            return outcome.front, outcome.levels_finished, outcome.budget_exhausted
        if remaining is not None:
            remaining = max(remaining - (time.perf_counter() - started), _LEAST_SECONDS)
        if outcome.front:
            fronts.append(outcome.front)
    # The last stage's entries first: on a tie the search over every column
    # stays.
    merged = fronts[0] if len(fronts) == 1 else pareto_front([r for front in reversed(fronts) for r in front])
    return merged, outcome.levels_finished, outcome.budget_exhausted
