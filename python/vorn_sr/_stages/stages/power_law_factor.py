"""A power-law factor split off the target before the default search.

Many laws are a product of whole powers of some columns times a function of
the others: hc*A*(Ts - Tf), q*E/(m*(w0**2 - w**2)), V0*exp(-t/(R*C)). When
the columns vary independently, such a column's exponent shows in a robust
fit of log|y| on log|x| as a whole number, and what the fit leaves over does
not depend on that column. Dividing y by those powers leaves a function of
fewer columns, which the search finds in a fraction of the time the whole
law needs. The monomial is a guess: the stage gives the search of the
quotient a share of the budget, and the ordinary search runs after it
unless the quotient's search was exact.
"""

from __future__ import annotations

import time
from fractions import Fraction

import numpy as np

from vorn_sr._core import VornComplexityError
from vorn_sr._stages.algebra import operators
from vorn_sr._stages.algebra.reduction import describe, reassemble, transform
from vorn_sr._stages.engine import constant_free
from vorn_sr._stages.engine import search as engine_search
from vorn_sr._stages.selection import exactness
from vorn_sr._stages.stages.stage import LEAST_SECONDS, Outcome, Stage

# How far a fitted exponent may sit from a whole number, and how much of the
# leftover's variance a cubic in the column may explain, for the column to
# count as a factor: looser bounds take in columns that only look like
# factors.
_EXPONENT_TOLERANCE = 0.1
_LEFTOVER_EXPLAINED = 0.05
_LARGEST_POWER = 4
_FEWEST_ROWS = 20


def _least_absolute(A, t, rows_weights=None, iterations=30):
    """Coefficients of min sum w |A c - t|, by reweighted least squares:
    robust to the rows where y nearly vanishes and log|y| plunges."""
    base = np.ones(len(t)) if rows_weights is None else rows_weights
    weights = base
    coef = np.zeros(A.shape[1])
    for _ in range(iterations):
        root = np.sqrt(weights)
        coef, *_ = np.linalg.lstsq(A * root[:, None], t * root, rcond=None)
        residual = np.abs(t - A @ coef)
        floor = max(1e-6 * float(np.median(residual)), 1e-12)
        weights = base / np.maximum(residual, floor)
    return coef


def factor_exponents(X, y, weights=None):
    """Whole exponents a_i of a monomial prod x_i**a_i that y looks to carry
    as a factor (0 for the other columns), or None when no column qualifies
    or none would be left for the search. Rows count by their weights."""
    n_rows, n = X.shape
    if n < 2 or n_rows < _FEWEST_ROWS or np.any(y == 0):
        return None
    usable = [i for i in range(n) if np.all(X[:, i] != 0) and np.ptp(X[:, i]) > 0]
    if not usable:
        return None
    with np.errstate(all="ignore"):
        logs = np.log(np.abs(X[:, usable]))
        target = np.log(np.abs(y))
    if not (np.all(np.isfinite(logs)) and np.all(np.isfinite(target))):
        return None
    A = np.column_stack([logs, np.ones(n_rows)])
    coef = _least_absolute(A, target, weights)
    leftover = target - A @ coef
    # The rows where y crosses zero are outliers of log|y|; clipped, they
    # cannot decide whether the leftover depends on a column.
    median = float(np.median(leftover))
    spread = 5.0 * float(np.median(np.abs(leftover - median)))
    leftover = np.clip(leftover, median - spread, median + spread)
    variance = float(np.var(leftover)) if weights is None else _weighted_variance(leftover, weights)
    exponents = [Fraction(0)] * n
    for k, i in enumerate(usable):
        whole = round(float(coef[k]))
        if whole == 0 or abs(whole) > _LARGEST_POWER or abs(coef[k] - whole) > _EXPONENT_TOLERANCE:
            continue
        z = logs[:, k]
        z = (z - z.mean()) / z.std()
        cubic = np.column_stack([np.ones(n_rows), z, z * z, z * z * z])
        if weights is None:
            fitted, *_ = np.linalg.lstsq(cubic, leftover, rcond=None)
            left = float(np.var(leftover - cubic @ fitted))
        else:
            root = np.sqrt(weights)
            fitted, *_ = np.linalg.lstsq(cubic * root[:, None], leftover * root, rcond=None)
            left = _weighted_variance(leftover - cubic @ fitted, weights)
        explained = 1.0 - left / variance if variance > 1e-20 else 0.0
        if explained <= _LEFTOVER_EXPLAINED:
            exponents[i] = Fraction(whole)
    if not any(exponents) or all(exponents):
        return None
    return exponents


def _weighted_variance(values, weights):
    mean = np.average(values, weights=weights)
    return float(np.average((values - mean) ** 2, weights=weights))


def reduction(exponents):
    """The factor as the units module's reduction: y = M * f(x_rest), each
    remaining column a group of its own."""
    n = len(exponents)
    rest = [i for i, e in enumerate(exponents) if not e]
    groups = [[Fraction(int(i == j)) for j in range(n)] for i in rest]
    return {"monomial": list(exponents), "groups": groups, "constant_units": None}


class PowerLawFactor(Stage):
    """y searched over the power-law factor it looks to carry. Exact, it is
    the answer; otherwise its front joins the ordinary search's."""

    # The share of the budget left that the search of the quotient gets.
    share = 0.3
    title = "a power-law factor"
    # Reassembling y = M * f needs these operators for M.
    needs = ("Times", "Divide", "Inv", "Square", "Cube")

    def __init__(self, constant_free_first=False):
        # Whether the search without constants runs first where it covers
        # the quotient, on its share; the search of the quotient then fits
        # constants only.
        self.constant_free_first = constant_free_first

    def applies(self, problem):
        return problem.units is None and operators.allowed(problem.engine, self.needs)

    def run(self, problem, seconds, front):
        X, y = problem.X, problem.y
        exponents = factor_exponents(X, y, problem.weights)
        if exponents is None:
            return Outcome([])
        factor = reduction(exponents)
        Z, t, _ = transform(factor, X, y)
        monomial, rest = describe(factor, problem.display_names())
        problem.say(f"Searching y/({monomial}) over {', '.join(rest)} first\n")
        results, levels, exhausted = self._search(problem.over(Z, t), seconds)
        rebuilt = reassemble(factor, list(results), 1.0, X, y, problem.weights)
        # An exact factored law makes the search of y itself unnecessary.
        exact = exactness.simplest_exact(rebuilt, problem) is not None
        return Outcome(rebuilt, final=exact, levels_finished=levels, budget_exhausted=exhausted)

    def _search(self, quotient, seconds):
        """The quotient's search: the formulas without constants first, where
        that stage covers them, then the rounds with constants (y/x0 = exp(C*x1)
        within the share, where a narrow round without constants taken to
        the deepest level would spend it all)."""
        if not (self.constant_free_first and constant_free.covers(quotient)):
            return engine_search.search(quotient, seconds)
        started = time.perf_counter()
        try:
            found, levels, exhausted = constant_free.search(quotient, seconds * constant_free.share_for(quotient))
            found = list(found)
            exact = exactness.simplest_exact(found, quotient) is not None
        except VornComplexityError:  # its share ended before its first level
            found, levels, exhausted, exact = [], None, False, False
        if exact:
            return found, levels, exhausted
        rest = max(seconds - (time.perf_counter() - started), LEAST_SECONDS)
        try:
            results, more_levels, more_exhausted = engine_search.search(
                engine_search.without_constant_free_round(quotient), rest
            )
        except VornComplexityError:
            if not found:
                raise
            return found, levels, True
        return found + list(results), more_levels, more_exhausted
