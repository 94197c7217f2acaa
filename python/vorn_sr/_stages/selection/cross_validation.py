"""K-fold cross-validation of formulas: each formula's constants refitted on
all folds but one and judged on the one left out, in turn. A formula's
cross-validated error is the mean of its squared errors on the rows left
out, so every row counts once, held out from the fit that predicts it.

The folds follow from the rows' values (a hash of each row), so the same
data in another order split the same way and a fit stays deterministic.
With few rows every row is a fold of its own (leave one out): five folds of
four rows would judge by a handful of rows each.
"""

from __future__ import annotations

import math

import numpy as np

from vorn_sr._stages.algebra.evaluation import values_at
from vorn_sr._stages.problem import rows
from vorn_sr._stages.selection.refit import fitted

FOLDS = 5
# Up to this many distinct rows, every row is its own fold.
LEAVE_ONE_OUT_ROWS = 30
# Rows the folds are drawn from at most: more rows judge no better and
# cost a refit each.
MOST_ROWS = 2000


def folds(problem):
    """(the problem the folds index, a fold number per row), or None when
    there are too few distinct rows to hold any out."""
    distinct = rows.without_repeats(problem)
    sample = rows.restricted(distinct, rows.covering_rows(distinct.X, distinct.y, MOST_ROWS))
    n_rows = len(sample.y)
    if n_rows < 4:
        return None
    if n_rows <= LEAVE_ONE_OUT_ROWS:
        return sample, np.arange(n_rows)
    keys = rows.row_keys(sample.X, sample.y)
    return sample, (keys % np.uint64(FOLDS)).astype(np.int64)


def error(result, sample, fold_of):
    """The result's cross-validated squared errors, one per row: its
    constants refitted on each fold's other rows (inf where the refitted
    formula is not finite on the fold's rows)."""
    tokens = list(result._postfix())

    def refitted(part):
        found, fit_error = fitted(tokens, part.X, part.y, part.weights)
        return None if math.isnan(fit_error) else found

    return procedure_error(refitted, sample, fold_of)


def procedure_error(fit, sample, fold_of):
    """The cross-validated squared errors (one per row, weighed; all inf
    where a fold's formula is not finite there) of a way of fitting: ``fit``
    takes the problem of each fold's other rows and returns the tokens of
    its formula (or None), which then predicts the fold's rows. A model
    whose terms are chosen from the data is judged with its choice made
    again on every fold, so the choice's own luck is not counted in its
    favour."""
    squares = np.empty(len(sample.y))
    w = sample.weights
    for fold in np.unique(fold_of):
        out = fold_of == fold
        tokens = fit(rows.restricted(sample, np.flatnonzero(~out)))
        values = None if tokens is None else values_at(tokens, sample.X[out])
        if values is None or not np.all(np.isfinite(values)):
            return np.full(len(sample.y), math.inf)
        squares[out] = (values - sample.y[out]) ** 2
    return squares if w is None else w * squares


def preferred(squares, complexities):
    """Index of the entry to take by the cross-validated squared errors
    (one array per entry, row by row): from the simplest, a more complex
    entry replaces the one taken when it predicts the same rows better by
    more than one standard error of the rows' differences. Paired rows:
    two models err alike on hard rows, so the difference is judged, not
    each mean by its own spread, which would keep the simpler one almost
    always on noisy data."""
    order = sorted(range(len(squares)), key=lambda i: complexities[i])
    finite = [i for i in order if np.all(np.isfinite(squares[i]))]
    if not finite:
        return order[0]
    taken = finite[0]
    for i in finite[1:]:
        if better_beyond_chance(squares[i], squares[taken]):
            taken = i
    return taken


def taken_over_floor(squares, complexities, floor, twice_chosen=()):
    """(index to take, index passed over or None): the preferred entry,
    unless it does not beat the floor entry (the least-squares line) both
    beyond chance and on the typical row; then the preferred among the
    floor and the entries no more complex that do, and where that is the
    floor, the entry it stood against. The entries ``twice_chosen`` must
    beat the floor by twice the chance margin, or halve its error."""
    pick = preferred(squares, complexities)
    if floor is None or pick == floor or not np.all(np.isfinite(squares[floor])):
        # No floor, or one that does not predict every row: nothing to stand.
        return pick, None

    def clears(i):
        # A gain as large as halving the floor's error is rarely the luck
        # of a second choice; a smaller one must be twice beyond chance.
        halves = np.mean(squares[i]) <= 0.5 * np.mean(squares[floor])
        margin = 2.0 if i in twice_chosen and not halves else 1.0
        return better_beyond_chance(squares[i], squares[floor], margin) and typically_better(squares[i], squares[floor])

    # The floor may make the answer simpler, never more complex than what
    # the rows justified over the simpler entries.
    entries = [i for i in range(len(squares)) if i == floor or (complexities[i] <= complexities[pick] and clears(i))]
    taken = entries[preferred([squares[i] for i in entries], [complexities[i] for i in entries])]
    return (floor, pick) if taken == floor else (taken, None)


def typically_better(squares, than):
    """Whether a model errs less than another on the typical row: the mean
    log ratio of their squared errors is below zero. With few rows the mean
    squared error is that of a handful of rows where one model errs most; a
    gain there alone is more often luck than a better model."""
    tiny = 1e-12 * max(float(np.mean(than)), np.finfo(float).tiny)
    return float(np.mean(np.log(squares + tiny) - np.log(than + tiny))) < 0.0


def better_beyond_chance(squares, than, margin=1.0):
    """Whether one model predicts the same rows better than another by more
    than ``margin`` standard errors of the rows' differences."""
    gain = than - squares
    return float(np.mean(gain)) > margin * float(np.std(gain)) / math.sqrt(len(gain))
