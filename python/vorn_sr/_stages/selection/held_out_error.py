"""The held-out rows' verdict on a front: the simplest formula whose error
there is within one standard error of the lowest."""

from __future__ import annotations

import math

import numpy as np

from vorn_sr._stages.algebra.evaluation import values_at
from vorn_sr._stages.selection.cross_validation import better_beyond_chance


def one_standard_error(front, held):
    """Index of the simplest formula whose error on the held-out rows is
    within one standard error of the lowest held-out error (the standard
    error of that lowest mean over the held-out rows). Not the error of the
    difference to the best: a fitted scale, c*f beside f, differs from f
    the same way on every row, so by chance alone c*f would beat the law
    f by more than that narrower margin about one time in six."""
    squares = [_squares(result, held) for result in front]
    errors = [math.inf if row is None else float(np.mean(row)) for row in squares]
    best = min(range(len(front)), key=lambda i: (errors[i], front[i].complexity))
    if squares[best] is None:
        return best
    bound = errors[best] + float(np.std(squares[best])) / math.sqrt(len(squares[best]))
    return min((i for i in range(len(front)) if errors[i] <= bound), key=lambda i: (front[i].complexity, errors[i]))


def beyond_the_simplest(front, held):
    """Indices of the formulas that predict the held-out rows better than
    the simplest formula of the front (a constant, mostly) by more than one
    standard error of the rows' differences: those the rows the search
    never saw show to carry signal."""
    squares = [_squares(result, held) for result in front]
    simplest = min(range(len(front)), key=lambda i: front[i].complexity)
    if squares[simplest] is None:
        return []
    return [
        i for i, row in enumerate(squares)
        if row is not None and i != simplest and better_beyond_chance(row, squares[simplest])
    ]


def _squares(result, held):
    """The formula's weighed squared errors on the held-out rows, or None
    where it is not finite on one."""
    values = values_at(result._postfix(), held.X)
    if values is None:
        return None
    row = (values - held.y) ** 2 if held.weights is None else held.weights * (values - held.y) ** 2
    return row if np.all(np.isfinite(row)) else None
