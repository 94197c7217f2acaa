"""How VornRegressor picks the formula ``predict`` uses from its front, and
which of its entries the front it shows holds."""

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


# An entry joins the front only when it is more accurate than every simpler
# one by more than this share of their error: two writings of one law,
# refitted apart, differ in the last bits of their errors.
FRONT_TOLERANCE = 1e-10


def on_front(results, preferred=None):
    """Per result, whether it is on the Pareto front of the results: its
    error lower, by more than a relative FRONT_TOLERANCE, than that of every
    front entry at most as complex. Of equal entries (same complexity and
    error) the one at index ``preferred``, else the first, is on it; an entry
    with a NaN error never is."""
    order = sorted(
        (i for i, r in enumerate(results) if not math.isnan(r.error)),
        key=lambda i: (results[i].complexity, results[i].error, i != preferred, i),
    )
    flags = [False] * len(results)
    best = math.inf
    for i in order:
        if results[i].error < best * (1.0 - FRONT_TOLERANCE):
            flags[i], best = True, results[i].error
    return flags


def shown_front(results, chosen):
    """(the front the user sees, the chosen formula's index in it): the
    Pareto front of the results, lowest error first, without duplicates or
    dominated entries; when the chosen formula (``results[chosen]``) is not
    on it, it follows the front as its last entry."""
    flags = on_front(results, chosen)
    front = sorted((r for r, on in zip(results, flags) if on), key=lambda r: (r.error, r.complexity))
    mine = results[chosen]
    if flags[chosen]:
        return front, next(k for k, r in enumerate(front) if r is mine)
    return [*front, mine], len(front)
