"""Which rows the default strategy's stages see.

Every candidate of a level is scored on every row the search is given, so a
search over 200 000 rows reaches far less deep than one over a few hundred,
and it finds nothing more: a law that holds shows on a few hundred rows, and
noise averages out in the constants, which are refitted on all the rows
afterwards. So the searches run on a subsample that covers the data, and
the training rows they do not see, together with a share held out from the
start, judge the front where no exact law was found.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

# Rows a search is given at most: more rows than this cost reach and gain
# no accuracy.
SEARCH_ROWS = 400
# Rows the constants of a front entry are refitted on at most, per entry.
REFIT_ROWS = 5000
# Rows the front is confirmed and chosen on at most: a quarter of them held
# out tells formulas apart as well as millions would, at a fraction of the
# passes. On more rows than this the chosen front is confirmed on all of them
# afterwards, once.
FRAME_ROWS = 200_000
# The share of rows held out for selection, and the fewest held-out rows
# worth judging by: below that the held-out error is too noisy to choose.
HELD_OUT_SHARE = 0.25
FEWEST_HELD_OUT = 10
# Fixed, so that the same data give the same answer.
_SEED = 20261213
# Rows hashed at a time: a block's temporaries stay small.
_BLOCK = 1 << 16


def held_out_split(X, y):
    """(fit rows, held-out rows) as sorted index arrays, or None when there
    are too few distinct rows to hold any out. A row's side follows from
    its values alone, so the same data in another order, or a row repeated,
    splits the same way: whole weights still act as repeated rows."""
    keys = row_keys(X, y)
    held = keys < np.uint64(int(HELD_OUT_SHARE * 2.0**64))
    if len(np.unique(keys[held])) < FEWEST_HELD_OUT or np.all(held):
        return None
    return np.flatnonzero(~held), np.flatnonzero(held)


def distinct_rows(X, y):
    """How many different rows (X, y) holds."""
    return len(np.unique(row_keys(X, y)))


def row_keys(X, y):
    """A 64-bit hash of each row's values (splitmix64 over the bits of the
    row's numbers), a block of rows at a time: the hash of millions of rows
    needs no copy of the data."""
    n_rows = X.shape[0]
    key = np.empty(n_rows, dtype=np.uint64)
    with np.errstate(over="ignore"):
        for start in range(0, n_rows, _BLOCK):
            stop = min(start + _BLOCK, n_rows)
            block = np.full(stop - start, np.uint64(_SEED))
            for column in [*X[start:stop].T, y[start:stop]]:
                block = _mix(block ^ np.ascontiguousarray(column).view(np.uint64))
            key[start:stop] = block
    return key


def _mix(z):
    z = z + np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def covering_rows(X, y, count):
    """At most ``count`` row indices (sorted) that cover the data: the rows
    where each column and y take their least and greatest values, so the
    search sees the whole box, and a uniform random draw of the rest, so it
    sees the data's own density. None when every row fits."""
    n_rows = X.shape[0]
    if n_rows <= count:
        return None
    extremes = np.asarray(sorted(set(_least_and_greatest(X, y)))[:count], dtype=np.int64)
    # The draw picks positions among the rows that are not extremes; the
    # position's row is found by counting the extremes before it, so the
    # rows left over are never listed (millions of indices).
    positions = np.random.default_rng(_SEED).choice(n_rows - len(extremes), size=count - len(extremes), replace=False)
    drawn = positions + np.searchsorted(extremes - np.arange(len(extremes)), positions, side="right")
    return np.sort(np.concatenate([extremes, drawn]))


def frame(problem):
    """The problem over rows covering it, at most FRAME_ROWS of them: the
    problem itself when it has no more. They hold the rows of each column's
    and y's least and greatest values, so their box and scales are the
    data's."""
    return restricted(problem, covering_rows(problem.X, problem.y, FRAME_ROWS))


def _least_and_greatest(X, y):
    """The rows where each column of X and y takes its least and its greatest
    value, the first such row as np.argmin and np.argmax find it (the first
    NaN where there is one), found a block of rows at a time: the columns
    of a block are read while it is in the cache, rather than every column
    over all the rows once for each."""
    n_rows = X.shape[0]
    if n_rows <= _BLOCK:
        return [int(f(column)) for column in [*X.T, y] for f in (np.argmin, np.argmax)]
    sides = ((np.argmin, lambda a, b: a < b), (np.argmax, lambda a, b: a > b))
    found = [None] * (2 * (X.shape[1] + 1))
    for start in range(0, n_rows, _BLOCK):
        for j, column in enumerate([*X[start:start + _BLOCK].T, y[start:start + _BLOCK]]):
            for side, (arg, better) in enumerate(sides):
                at = int(arg(column))
                value = float(column[at])
                k = 2 * j + side
                # The first NaN settles a column, as in np.argmin; otherwise
                # only a strictly better value moves it, so the first of
                # equal rows stays.
                if found[k] is None or (
                    not math.isnan(found[k][1]) and (math.isnan(value) or better(value, found[k][1]))
                ):
                    found[k] = (start + at, value)
    return [row for row, _ in found]


def positive_columns(X):
    """Per column of X, whether every value is positive (NaN is not), a
    block of rows at a time."""
    positive = [True] * X.shape[1]
    for start in range(0, X.shape[0], _BLOCK):
        block = X[start:start + _BLOCK]
        positive = [p and bool(block[:, j].min() > 0) for j, p in enumerate(positive)]
    return positive


def restricted(problem, rows):
    """The problem over these rows only (all of them for None), its weights
    scaled back to a mean of one."""
    if rows is None:
        return problem
    weights = None
    if problem.weights is not None:
        weights = problem.weights[rows]
        weights = None if np.all(weights == weights[0]) else weights / np.mean(weights)
    return dataclasses.replace(
        problem, X=np.ascontiguousarray(problem.X[rows]), y=np.ascontiguousarray(problem.y[rows]), weights=weights
    )



def without_repeats(problem):
    """The problem with each repeated row kept once, in the order rows first
    appear, weighing as much as all its copies: what a whole weight and a
    repeated row say is the same, and rules that count rows (rows left over
    beyond a fit's terms) must count the distinct ones."""
    keys = row_keys(problem.X, problem.y)
    _, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    if len(first) == len(keys):
        return problem
    order = np.argsort(first)
    weights = np.ones(len(keys)) if problem.weights is None else problem.weights
    total = np.bincount(inverse, weights=weights)[order]
    kept = first[order]
    weights = None if np.all(total == total[0]) else total / np.mean(total)
    return dataclasses.replace(
        problem, X=np.ascontiguousarray(problem.X[kept]), y=np.ascontiguousarray(problem.y[kept]), weights=weights
    )
