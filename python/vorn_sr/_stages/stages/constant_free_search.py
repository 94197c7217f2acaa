"""The search over formulas without fitted constants as a stage of its own:
first, at the full beam width, on its share of the budget. An exact formula
it finds ends the fit."""

from __future__ import annotations

from vorn_sr._stages.engine import constant_free
from vorn_sr._stages.selection import exactness
from vorn_sr._stages.stages.stage import Outcome, Stage


class ConstantFreeSearch(Stage):
    """A search whose first round has no constant leaf and the full beam."""

    title = "formulas without constants"

    def share_for(self, problem):
        return constant_free.share_for(problem)

    def applies(self, problem):
        return constant_free.applies(problem)

    def run(self, problem, seconds, front):
        results, levels, exhausted = constant_free.search(problem, seconds)
        exact = exactness.simplest_exact(list(results), problem) is not None
        if exact:
            problem.say("Found an exact formula without constants\n")
        return Outcome(list(results), final=exact, levels_finished=levels, budget_exhausted=exhausted)
