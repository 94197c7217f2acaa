"""The level search over formulas without fitted constants, first and at
the full beam width: x**3 + x**2 + x or sin(x) + sin(y**2) are closed forms
of the operators, which a search without the constant leaf reaches in a
fraction of the time that fitting constants at every candidate costs. The
rounds with constants that follow start narrow, and would reach such a law
later than the level search of the same budget."""

from __future__ import annotations

import dataclasses
import math

from vorn_sr._stages import engine_search
from vorn_sr._stages.problem import Outcome, Stage

_MOST_COLUMNS = 2
# The round plan's constant-free round is four times its first round's beam:
# a quarter of the width makes it the full width.
_WIDTH_SHARE = 4


class ConstantFreeSearch(Stage):
    """A search whose first round has no constant leaf and the full beam,
    with its share of the budget (share_for); an exact formula it finds ends
    the fit."""

    title = "formulas without constants"

    def __init__(self, exact_relative_error):
        self.exact_relative_error = exact_relative_error

    @staticmethod
    def share_for(problem):
        """A quarter of the budget left for one column, a sixth for two."""
        return 0.5 / (problem.X.shape[1] + 1)

    def applies(self, problem):
        # Without a budget the search of y runs its own constant-free round
        # to the end; with units the reduction searches the groups. Over
        # more columns a closed form lies deeper than its share reaches, and
        # the share would only be missed by the search with constants.
        return (
            problem.units is None and problem.max_time is not None and problem.engine is not None
            and problem.X.shape[1] <= _MOST_COLUMNS
        )

    def covers(self, problem):
        """Whether it searches the formulas without constants as deep as a
        narrow round of the search with constants would, so that one can
        leave its own round out: over one column, where the full width goes
        deep fast. Over two, x*y*exp(-x**2) (8 tokens) lies deeper than its
        share reaches."""
        return self.applies(problem) and problem.X.shape[1] == 1

    def run(self, problem, seconds):
        width = problem.searcher.beam_width
        engine = dict(problem.engine, constant_free_round=True, deepening_rounds=2,
                      first_round_beam=max(1, width // _WIDTH_SHARE))
        results, levels, exhausted = engine_search.search(dataclasses.replace(problem, engine=engine, resumption=None), seconds)
        exact = self.exact_relative_error * problem.mean(problem.y * problem.y)
        found = [r for r in results if not math.isnan(r.error) and r.error <= exact]
        if found:
            problem.say("Found an exact formula without constants\n")
        return Outcome(list(results), final=bool(found), levels_finished=levels, budget_exhausted=exhausted)
