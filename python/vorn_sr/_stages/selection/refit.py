"""Constants of a formula fitted jointly, by Levenberg–Marquardt, on rows the
search may not have seen: to confirm a front entry on all the training rows,
and to fit a composed model (a sum of terms, each with its own constants) as
one formula; and whether a fit is exact.

A formula here is its postfix token list, as ``_core._result_from_postfix``
takes it; constants are the ("param", re, im) tokens. Only their real parts
are fitted: an imaginary part stays as the search left it.
"""

from __future__ import annotations

import math

import numpy as np

import vorn_sr._core as _core
from vorn_sr._stages.problem import rows
from vorn_sr._stages.algebra.evaluation import constant_positions, mean_square, values_at, with_constants

# Levenberg–Marquardt evaluations per constant (plus one): enough to
# converge from the search's constants, which are close already.
_EVALUATIONS_PER_CONSTANT = 60
# What a row that the formula cannot evaluate adds to the residual: large
# enough that the solver backs away, finite so that it still can.
_UNDEFINED_RESIDUAL = 1e100


def fitted(tokens, X, y, weights=None):
    """(tokens with their constants refitted on (X, y), that error): the
    better of the starting constants and the solver's, so a refit never
    makes a formula worse on these rows. The error is NaN when the formula
    is not finite on every row."""
    start_error = mean_square(values_at(tokens, X), y, weights)
    positions = constant_positions(tokens)
    if not positions or len(y) < len(positions):
        return tokens, start_error
    from scipy.optimize import least_squares

    root = None if weights is None else np.sqrt(weights)

    def residuals(values):
        predicted = values_at(with_constants(tokens, positions, values), X)
        if predicted is None:
            return np.full(len(y), _UNDEFINED_RESIDUAL)
        r = predicted - y
        if root is not None:
            r = r * root
        return np.where(np.isfinite(r), r, _UNDEFINED_RESIDUAL)

    start = np.array([tokens[p][1] for p in positions], dtype=np.float64)
    try:
        solution = least_squares(
            residuals, start, method="lm", max_nfev=_EVALUATIONS_PER_CONSTANT * (len(positions) + 1),
            xtol=1e-15, ftol=1e-15, gtol=1e-15,
        )
    except (ValueError, FloatingPointError):
        return tokens, start_error
    candidate = with_constants(tokens, positions, solution.x)
    error = mean_square(values_at(candidate, X), y, weights)
    if math.isnan(error) or (not math.isnan(start_error) and error >= start_error):
        return tokens, start_error
    return candidate, error


# Rows beyond a formula's constants that an exact fit must leave over: with
# as many constants as rows, any formula passes through every row.
_ROWS_LEFT_OVER = 2


def exact_fit(results, problem, exact_relative_error):
    """Whether a result fits at rounding error with rows left over beyond
    its constants."""
    bound = exact_relative_error * problem.mean(problem.y ** 2)
    needs = [len(constant_positions(r._postfix())) + _ROWS_LEFT_OVER for r in results if r.error <= bound]
    # A repeated row (or a whole weight) tells nothing new.
    return bool(needs) and rows.distinct_at_least(problem.X, problem.y, min(needs))


def confirmed(result, problem, refit_rows=None):
    """The result with its constants refitted on the problem's rows (on
    refit_rows of them, a covering subsample, when given) and its error on
    all of them; None when it is not finite on every row, or, where the
    problem wants real formulas, not real on every row."""
    on = rows.restricted(problem, refit_rows)
    start = result._postfix()
    tokens, error = fitted(start, on.X, on.y, on.weights)
    # Moved constants can take Sqrt(x - C) off the real axis: then the
    # constants the formula came with, if they keep it real.
    for candidate in (tokens, start) if problem.real_only else (tokens,):
        if candidate is not tokens or refit_rows is not None:
            error = mean_square(values_at(candidate, problem.X), problem.y, problem.weights)
        if math.isnan(error):
            continue
        confirmed_result = _core._result_from_postfix(candidate, error)
        if not problem.real_only or _core._real_on(confirmed_result, problem.X):
            return confirmed_result
    return None


def confirmed_all(results, problem):
    """Each result confirmed on the problem's rows (None where it is not
    finite there), in order."""
    refit_rows = rows.covering_rows(problem.X, problem.y, rows.REFIT_ROWS)
    return [confirmed(result, problem, refit_rows) for result in results]


def confirmed_front(results, problem):
    return [r for r in confirmed_all(results, problem) if r is not None]
