"""How VornRegressor picks the formula ``predict`` uses from its front."""

from __future__ import annotations

import math
import sys

MODEL_SELECTIONS = ("best", "accuracy")

# Mean squared errors at or below this fraction of mean(y**2) are rounding
# noise (a relative error of 1e-14 per row, a hundred ulps): the knee rule
# treats them all as exact fits, so that among exact fits the simplest wins
# instead of whichever happened to round a little better.
EXACT_RELATIVE_MSE = 1e-28


def chosen_index(front, model_selection, mean_square):
    """The index in ``front`` of the formula ``model_selection`` picks."""
    if model_selection == "accuracy":
        return 0
    return knee_index(front, EXACT_RELATIVE_MSE * mean_square)


def knee_index(front, exact_error):
    """Index in ``front`` of the formula with the steepest drop in log error per
    unit of complexity among those within 1.5 times the lowest error (see
    VornRegressor's model_selection)."""
    floor = max(exact_error, sys.float_info.min)
    # A NaN error has no place on the error scale; such entries are left out.
    order = sorted(
        (i for i, result in enumerate(front) if not math.isnan(result.error)),
        key=lambda i: (front[i].complexity, front[i].error),
    )
    if not order:
        return 0
    # Only formulas nearly as accurate as the best are eligible: a steep early
    # drop must not win over a fit that is far better.
    limit = 1.5 * max(min(front[i].error for i in order), floor)
    best, best_score = None, -math.inf
    for position, current in enumerate(order):
        score = 0.0
        if position > 0:
            previous = order[position - 1]
            steps = front[current].complexity - front[previous].complexity
            if steps > 0:
                drop = math.log(max(front[previous].error, floor)) - math.log(max(front[current].error, floor))
                score = drop / steps
        if max(front[current].error, floor) <= limit and score > best_score:
            best, best_score = current, score
    return best
