"""Sparse linear algebra that every look shares: a law that is a short linear
combination of known columns is found by forward selection over them, cut
down to the columns it needs by pruning, and its coefficients snapped to
simple fractions where they lie within rounding of one.

A look normalises its dictionary's columns to unit length first, so that
the scores of forward selection compare columns of any magnitude.
"""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np


def normalized(D):
    """Column norms, which columns are nonzero (a column of zeros is no
    term), and the columns scaled to unit length (zero ones left zero)."""
    norms = np.linalg.norm(D, axis=0)
    usable = norms > 0
    return norms, usable, np.where(usable, D / np.where(usable, norms, 1.0), 0.0)


def grown_supports(Dn, target, beam, seen, width, fixed=None):
    """One step of forward selection with a beam: each support of the beam
    grown by its ``width`` best additions, as (what the grown fit would
    leave of the target's sum of squares, estimated; the grown support)
    for each support not in ``seen``, which records them. A column's score
    is how much of the residual it explains once the support (and the
    ``fixed`` column every fit has, if given) is projected out of it: that
    tells apart correlated columns far better than their correlation with
    the residual (order-recursive matching pursuit)."""
    grown = []
    for support in beam:
        if fixed is not None:
            basis = np.column_stack([fixed, Dn[:, list(support)]])
        else:
            basis = Dn[:, list(support)] if support else None
        if basis is None:
            rest, residual = Dn, target
        else:
            Q, _ = np.linalg.qr(basis)
            rest = Dn - Q @ (Q.T @ Dn)
            residual = target - Q @ (Q.T @ target)
        length = np.linalg.norm(rest, axis=0)
        scores = np.where(length > 1e-9, np.abs(residual @ rest) / np.maximum(length, 1e-300), 0.0)
        scores[list(support)] = 0.0
        for j in np.argsort(scores)[::-1][:width]:
            if scores[j] <= 0:
                break
            key = tuple(sorted((*support, int(j))))
            if key in seen:
                continue
            seen.add(key)
            grown.append((float(residual @ residual) - float(scores[j]) ** 2, key))
    return grown


def pruned(support, holds, order=None, rerank=False):
    """The support (a list of columns) without the columns that
    ``holds(columns)`` still accepts the fit without: greedy steps that a
    later column made redundant, or the idle terms of a full fit. Columns
    are tried in ``order(support)`` (the support's own order by default);
    with ``rerank``, the order is taken again after every column dropped
    and the trial starts over, for an order that follows the refitted
    coefficients."""
    support = list(support)
    order = order or list
    if not rerank:
        for j in order(support):
            trial = [k for k in support if k != j]
            if trial and holds(trial):
                support = trial
        return support
    dropped = True
    while dropped and len(support) > 1:
        dropped = False
        for j in order(support):
            trial = [k for k in support if k != j]
            if holds(trial):
                support, dropped = trial, True
                break
    return support


def simple_fraction(value, denominators=(12,), relative=1e-9, floor=0.0):
    """The first fraction within rounding of ``value`` (``relative`` times
    max(|value|, ``floor``)) among the nearest fractions whose denominator
    is at most each bound of ``denominators`` in turn: 1/2 for
    0.4999999999998. None when there is none, or the value is not finite."""
    if not math.isfinite(value):
        return None
    for largest in denominators:
        simple = Fraction(value).limit_denominator(largest)
        if abs(float(simple) - value) <= relative * max(abs(value), floor):
            return simple
    return None
