"""The engine's search over every column as a stage, on its share of the
budget, going on with the rest only when its front looks like a law within
reach."""

from __future__ import annotations

import math
import time

from vorn_sr._stages.engine import constant_free
from vorn_sr._stages.engine import search as engine_search
from vorn_sr._stages.stages.stage import Outcome, Stage

# A front whose best error is at most this share of y's variance looks like
# a law within reach (1% noise alone leaves 1e-4): the search of y then
# keeps the whole budget rather than hand half of it to the sums of terms.
_NEAR_LAW = 3e-5


class EngineSearch(Stage):
    """The search over every column, with its share of the budget left. With
    a share below the whole, the search stops there, and goes on from where
    it stopped with the rest of the budget only when its front looks like a
    law within reach."""

    title = "the search over every column"

    def __init__(self, share=1.0, after_constant_free=False):
        self.share = share
        # Whether the search without constants runs before this one: where
        # it covers them, this search fits constants only.
        self.after_constant_free = after_constant_free

    def applies(self, problem):
        return problem.units is None

    def run(self, problem, seconds, front):
        if self.after_constant_free and constant_free.covers(problem):
            problem = engine_search.without_constant_free_round(problem)
        if seconds is None or self.share >= 1.0:
            results, levels, exhausted = engine_search.search(problem, seconds)
            return Outcome(list(results), levels_finished=levels, budget_exhausted=exhausted)
        started = time.perf_counter()
        states = []  # the newest state the search saved, alone

        def keep(state):
            states[:] = [state]

        results, levels, exhausted = engine_search.search(problem, seconds, on_state=keep)
        if exhausted and states and self._near_law(results, problem):
            rest = seconds / self.share - (time.perf_counter() - started)
            if rest > 0.0:
                problem.say("Near a law: the search goes on with the rest of the budget\n")
                results, levels, exhausted = engine_search.search(problem, rest, resume=states[0], on_state=keep)
        return Outcome(list(results), levels_finished=levels, budget_exhausted=exhausted)

    @staticmethod
    def _near_law(results, problem):
        errors = [r.error for r in results if not math.isnan(r.error)]
        spread = problem.mean((problem.y - problem.mean(problem.y)) ** 2)
        return bool(errors) and min(errors) <= _NEAR_LAW * spread
