"""Sums of terms: models beyond the depth the enumeration reaches.

Many targets are sums, y = c0 + c1*f1(x) + ... + ck*fk(x), whose terms each
lie within a few tokens while the sum lies far beyond:
10*sin(pi*x0*x1) + 20*(x2 - 0.5)**2 + 10*x3 + 5*x4 is four short terms. The
stage grows such a sum by forward selection. Its pool of terms starts with
the front the searches before it found (without their outer scale and
offset); each round searches the residual of the sum so far as a new target
and adds what it finds to the pool, then takes the term that lowers the
least-squares error of the sum most. Every sum is refitted as one formula,
all its constants jointly, and joins the front at its own complexity.
"""

from __future__ import annotations

import math
import time

import numpy as np

import vorn_sr._core as _core
from vorn_sr._stages.algebra import operators
from vorn_sr._stages.algebra.evaluation import constant_positions, values_at
from vorn_sr._stages.algebra.sums import fitted_sum_tokens
from vorn_sr._stages.engine import search as engine_search
from vorn_sr._stages.selection import exactness, refit
from vorn_sr._stages.stages.stage import Outcome, Stage

# Residual searches, and terms in a sum at most.
_ROUNDS = 4
_MOST_TERMS = 6
# Pairwise products join the pool up to this many columns (45 products).
_MOST_PRODUCT_COLUMNS = 10
# A term must lower the sum's error by at least this share to be taken.
_LEAST_GAIN = 0.01
# Terms flatter than this (relative to y's spread) carry nothing but noise.
_FLAT = 1e-12


def _without_scale_and_offset(tokens):
    """The formula inside an outer c*f + d, c*f or f + d (the scale and
    offset the ranking fits), since the sum gives each term its own."""
    for op in ("Plus", "Times"):
        if len(tokens) > 2 and tokens[-1] == ("op", op, 2):
            if tokens[-2][0] == "param":
                tokens = tokens[:-2]
            elif tokens[0][0] == "param":
                tokens = tokens[1:-1]
    return tokens


class _Pool:
    """Distinct terms with their values on the problem's rows."""

    def __init__(self, X, y):
        self.X, self.tokens, self.values, self._seen = X, [], [], set()
        self._spread = float(np.std(y)) or 1.0

    def add(self, result_tokens):
        tokens = _without_scale_and_offset(list(result_tokens))
        if not any(token[0] == "var" for token in tokens):
            return
        key = repr(tokens)
        if key in self._seen:
            return
        self._seen.add(key)
        values = values_at(tokens, self.X)
        if values is None or not np.all(np.isfinite(values)) or np.std(values) <= _FLAT * self._spread:
            return
        # Terms equal up to a scale and an offset (f, -f, 2*f + 1) are one
        # term to the sum, which fits its own: the first one stays.
        shape = values - np.mean(values)
        shape = shape / shape[np.argmax(np.abs(shape))]
        key = np.round(shape, 9).tobytes()
        if key in self._seen:
            return
        self._seen.add(key)
        self.tokens.append(tokens)
        self.values.append(values)


def _least_squares(columns, y, root):
    """(coefficients, weighted sum of squares) of y on [1, columns...]."""
    A = np.column_stack([np.ones(len(y)), *columns])
    if root is not None:
        A, y = A * root[:, None], y * root
    coef, *_ = np.linalg.lstsq(A, y, rcond=None)
    return coef, float(np.sum((A @ coef - y) ** 2))


def _best_addition(pool, chosen, y, root):
    """(index of the pool's term that lowers the sum's error most, that
    error), or (None, error of the sum as it is)."""
    current = [pool.values[i] for i in chosen]
    _, best_error = _least_squares(current, y, root)
    best = None
    floor = best_error * (1.0 - _LEAST_GAIN)
    for i, values in enumerate(pool.values):
        if i in chosen:
            continue
        _, error = _least_squares([*current, values], y, root)
        if error < floor and (best is None or error < best_error):
            best, best_error = i, error
    return best, best_error


class SumOfTerms(Stage):
    """The sums of terms, when the stages before it found no exact law."""

    title = "sums of terms"
    needs = ("Plus", "Times")

    def applies(self, problem):
        return problem.units is None and operators.allowed(problem.engine, self.needs)

    def run(self, problem, seconds, front):
        if not front or exactness.simplest_exact(front, problem) is not None:
            return Outcome([], levels_finished=None)
        started = time.perf_counter()
        # Without a budget a fit must give the same answer every time, which
        # a residual search cut by the clock would not: the sums are then made
        # of the front alone.
        rounds = 0 if seconds is None else _ROUNDS
        per_round = None if seconds is None else seconds / (_ROUNDS + 1)
        X, y = problem.X, problem.y
        root = None if problem.weights is None else np.sqrt(problem.weights)
        pool = _Pool(X, y)
        # The columns themselves, their squares and their pairwise products
        # are terms too: many sums carry a plain linear or quadratic part.
        n = X.shape[1]
        for i in range(n):
            pool.add([("var", i)])
            pool.add([("var", i), ("op", "Square", 1)])
        for i in range(n if n <= _MOST_PRODUCT_COLUMNS else 0):
            for j in range(i + 1, n):
                pool.add([("var", i), ("var", j), ("op", "Times", 2)])
        for result in front:
            pool.add(result._postfix())
        chosen, sums, exhausted = [], [], False
        for _ in range(rounds):
            self._add_best(pool, chosen, sums, problem, root)
            left = seconds - (time.perf_counter() - started)
            if len(chosen) >= _MOST_TERMS or left < 0.05 * per_round:
                break
            coef, _ = _least_squares([pool.values[i] for i in chosen], y, root)
            fitted_now = coef[0] + sum(c * pool.values[i] for c, i in zip(coef[1:], chosen))
            problem.say(f"Searching the residual of a sum of {len(chosen)} terms\n")
            results, _, exhausted = engine_search.search(problem.over(X, y - fitted_now), min(per_round, left))
            for result in results:
                pool.add(result._postfix())
        # What the last search found, and the front itself without a budget,
        # may hold more than one term worth taking.
        while len(chosen) < _MOST_TERMS and self._add_best(pool, chosen, sums, problem, root):
            pass
        # How far the search of y got is what the fit reports, not the residuals'.
        return Outcome([s for s in sums if s is not None], levels_finished=None, budget_exhausted=exhausted)

    def _add_best(self, pool, chosen, sums, problem, root):
        """Takes the pool's best term into the sum, if one gains enough, and
        records the refitted sum; whether it took one."""
        index, _ = _best_addition(pool, chosen, problem.y, root)
        if index is None:
            return False
        chosen.append(index)
        sums.append(self._sum(pool, chosen, problem, root))
        return True

    @staticmethod
    def _sum(pool, chosen, problem, root):
        terms = [pool.tokens[i] for i in chosen]
        if len(constant_positions(fitted_sum_tokens(terms, np.zeros(len(terms) + 1)))) >= len(problem.y):
            return None  # as many constants as rows: it would pass through them all
        coef, _ = _least_squares([pool.values[i] for i in chosen], problem.y, root)
        tokens, error = refit.fitted(fitted_sum_tokens(terms, coef), problem.X, problem.y, problem.weights)
        return None if math.isnan(error) else _core._result_from_postfix(tokens, error)
