"""The held-out rows' verdict on a front: the simplest formula whose error
there is within one standard error of the lowest."""

from __future__ import annotations

import math

import numpy as np

from vorn_sr._stages.algebra.evaluation import values_at


def one_standard_error(front, held):
    """Index of the simplest formula whose error on the held-out rows is
    within one standard error of the lowest held-out error (the standard
    error of that lowest mean over the held-out rows). Not the error of the
    difference to the best: a fitted scale, c*f beside f, differs from f
    the same way on every row, so by chance alone c*f would beat the law
    f by more than that narrower margin about one time in six."""
    errors, within = _within_one_standard_error(front, held)
    return min(within, key=lambda i: (front[i].complexity, errors[i]))


def within_one_standard_error(front, held):
    """Indices of the formulas whose error on the held-out rows is within
    one standard error of the lowest: those the rows the search never saw
    do not reject."""
    return _within_one_standard_error(front, held)[1]


def _within_one_standard_error(front, held):
    w = held.weights
    squares = []
    for result in front:
        values = values_at(result._postfix(), held.X)
        row = (values - held.y) ** 2 if values is not None else np.full(len(held.y), math.inf)
        row = row if w is None else w * row
        squares.append(row if np.all(np.isfinite(row)) else None)
    errors = [math.inf if row is None else float(np.mean(row)) for row in squares]
    best = min(range(len(front)), key=lambda i: (errors[i], front[i].complexity))
    if squares[best] is None:
        return errors, [best]
    bound = errors[best] + float(np.std(squares[best])) / math.sqrt(len(squares[best]))
    return errors, [i for i in range(len(front)) if errors[i] <= bound]
