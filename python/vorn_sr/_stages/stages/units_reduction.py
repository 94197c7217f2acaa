"""Units as a stage: the search over the dimensionless groups of the
features, written back as M * f(P(x)) over the original columns. Every
formula it can return is consistent by construction, and it ends the fit."""

from __future__ import annotations

from vorn_sr._stages.algebra.reduction import constant_fit, reassemble, transform
from vorn_sr._stages.engine import search as engine_search
from vorn_sr._stages.stages.stage import Outcome, Stage


class UnitsReduction(Stage):
    """With units: the search over the dimensionless groups, written back
    over the original features. It ends the fit; without a group the law is
    a constant times the monomial."""
    title = "the search over the dimensionless groups"

    def applies(self, problem):
        return problem.units is not None

    def run(self, problem, seconds, front):
        reduction = problem.units["reduction"]
        Z, t, scale = transform(reduction, problem.X, problem.y)
        if Z is None:
            return Outcome(constant_fit(reduction, problem.X, problem.y, problem.weights), final=True)
        results, levels, exhausted = engine_search.search(problem.over(Z, t, problem.resumption), seconds)
        rebuilt = reassemble(reduction, list(results), scale, problem.X, problem.y, problem.weights)
        if not rebuilt:
            raise ValueError("no formula of the search over the dimensionless groups is finite on the data")
        return Outcome(rebuilt, final=True, levels_finished=levels, budget_exhausted=exhausted)
