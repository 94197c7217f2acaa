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

import numpy as np

# Rows a search is given at most: more rows than this cost reach and gain
# no accuracy.
SEARCH_ROWS = 400
# Rows the constants of a front entry are refitted on at most, per entry.
REFIT_ROWS = 5000
# The share of rows held out for selection, and the fewest held-out rows
# worth judging by: below that the held-out error is too noisy to choose.
HELD_OUT_SHARE = 0.25
FEWEST_HELD_OUT = 10
# Fixed, so that the same data give the same answer.
_SEED = 20261213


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
    row's numbers)."""
    bits = np.column_stack([X, y]).view(np.uint64)
    key = np.full(bits.shape[0], np.uint64(_SEED))
    with np.errstate(over="ignore"):
        for column in bits.T:
            key = _mix(key ^ column)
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
    extremes = set()
    for column in [*X.T, y]:
        extremes.update((int(np.argmin(column)), int(np.argmax(column))))
    extremes = sorted(extremes)[:count]
    rest = np.setdiff1d(np.arange(n_rows), extremes, assume_unique=True)
    drawn = np.random.default_rng(_SEED).choice(rest, size=count - len(extremes), replace=False)
    return np.sort(np.concatenate([np.asarray(extremes, dtype=np.int64), drawn]))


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
