"""The exact looks as a stage: laws found by linear algebra before any search
(a polynomial, a power law, a sum of dictionary terms, a sparse rational
function of monomials). A law found (one that holds at rounding and
extrapolates) ends the stages: the frame then looks for a shorter form of
it. Otherwise the stages after it run as usual."""

from __future__ import annotations

from vorn_sr._stages.algebra import operators
from vorn_sr._stages.looks.exact_law import exact_law
from vorn_sr._stages.stages.stage import Outcome, Stage


class ExactLook(Stage):
    """The exact law of the looks, looked for before any search; without a
    budget it looks through a fixed number of anchors."""

    share = 0.1
    title = "a rational law of monomials"
    # Linear algebra over as many monomials as there are rows: it looks at
    # rows held out from the searches too.
    sees_every_row = True
    # The law is written with these operators.
    needs = ("Plus", "Times", "Divide", "Inv", "Square", "Cube")

    def applies(self, problem):
        # A constant with units of its own is beyond a law of monomials.
        return operators.allowed(problem.engine, self.needs) and (
            problem.units is None or problem.units["constant_units"] is None
        )

    def run(self, problem, seconds, front):
        X, y, engine = problem.X, problem.y, problem.engine
        groups = None if problem.units is None else problem.units["reduction"]["groups"]
        law = exact_law(
            X, y, dimensions=problem.dimensions,
            seconds=seconds, groups=groups if operators.allowed(engine, ("Sin", "Cos")) else None,
            roots=operators.allowed(engine, ("Sqrt", "Neg")), weights=problem.weights,
        )
        if law is None:
            return Outcome([])
        problem.say("Found an exact rational law of monomials; no search needed\n")
        # The engine never ran.
        return Outcome([law], final=True)
