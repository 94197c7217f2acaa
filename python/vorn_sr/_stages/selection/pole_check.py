"""No poles inside the data: a formula fitted to the training rows may still
divide by zero, or blow up, between them (c/(x - 0.31) fits many a noisy
curve until x meets 0.31). Such a formula predicts nonsense on new rows from
the same range, so before an approximate formula enters the front it is
checked on a dense sample of the bounding box of the training features.

A random sample seldom lands close enough to a pole for the values to show
it, but the pole shows anyway: what goes to zero there (a denominator, the
argument of a logarithm, the cosine under a tangent) changes sign across the
box. So each such argument is evaluated on the sample, and one that changes
sign, or is not finite, marks a pole; the formula's own values must stay
finite and within a few orders of magnitude of the targets' too.

Exact fits are left alone: a law with a pole in the box (q/(w0**2 - w**2))
is still the law."""

from __future__ import annotations

import numpy as np

from vorn_sr._stages.algebra.evaluation import values_at

# Points of the box, uniform and fixed, that a formula is checked at.
_BOX_POINTS = 2048
# How far beyond the targets' own scale a value inside the box may go
# before the formula counts as diverging there.
_BLOW_UP = 1e4
# How far a smooth formula may stray inside the data's box beyond the
# deviation most rows keep to: a polynomial of a few degrees at the box's
# corners, or e^x over ten units, stays within a few times.
_SWING = 10.0
_SEED = 1213


def box_sample(X, widened=0.0):
    """A fixed dense sample of the bounding box of X's rows, widened by that
    share of its width on each side, but never across zero for a column of
    one sign (at most to half its smallest magnitude): a positive quantity
    stays positive just beyond the data, where its logarithm is defined."""
    low, high = X.min(axis=0), X.max(axis=0)
    reach = widened * (high - low)
    low = np.where(low > 0, np.maximum(low - reach, low / 2), low - reach)
    high = np.where(high < 0, np.minimum(high + reach, high / 2), high + reach)
    unit = np.random.default_rng(_SEED).random((_BOX_POINTS, X.shape[1]))
    return np.ascontiguousarray(low + unit * (high - low))


# Just beyond the data a formula may leave the targets' range by this
# factor of their spread before it counts as wild there.
_WILD = 1e2


def tame_on(result, box, y):
    """Whether the formula has no pole in the box, is defined and finite at
    every point of its sample, and stays within _WILD times the targets'
    spread of their range."""
    values = _values_without_pole(result, box)
    if values is None:
        return False
    spread = max(float(np.ptp(y)), float(np.max(np.abs(y))), np.finfo(float).tiny)
    return bool(values.min() >= y.min() - _WILD * spread and values.max() <= y.max() + _WILD * spread)


def finite_on_box(result, box, y):
    """Whether the formula has no pole in the box, and stays finite and
    within _BLOW_UP times the targets' scale at every point of its sample."""
    values = _values_without_pole(result, box)
    if values is None:
        return False
    scale = float(np.max(np.abs(y - np.mean(y)))) + float(np.abs(np.mean(y)))
    return float(np.max(np.abs(values))) <= _BLOW_UP * max(scale, np.finfo(float).tiny)


def smooth_inside(result, X, inner_box):
    """Whether the formula, over the sample of the bounding box of the rows
    X (``box_sample(X)``), stays within _SWING times the deviation from its
    median that nine in ten of those rows keep to: a formula that threads
    the rows by oscillating, or past a pole between them, swings far beyond
    its values on them in the gaps. (Not the largest deviation: a row or two
    near a pole would excuse the pole.)"""
    on_rows = values_at(result._postfix(), X)
    inside = _values_without_pole(result, inner_box)
    if on_rows is None or inside is None or not np.all(np.isfinite(on_rows)):
        return False
    middle = float(np.median(on_rows))
    reach = float(np.quantile(np.abs(on_rows - middle), 0.9))
    return float(np.max(np.abs(inside - middle))) <= _SWING * max(reach, np.finfo(float).tiny)


def _values_without_pole(result, box):
    """The formula's values at the box's sample, or None where it has a pole
    in the box or a value that is not finite."""
    tokens = result._postfix()
    if _has_pole(tokens, box):
        return None
    values = values_at(tokens, box)
    return values if values is not None and np.all(np.isfinite(values)) else None


def _has_pole(tokens, box):
    """Whether an argument whose zero is a pole vanishes or changes sign
    over the box's sample, or is not finite there."""
    for argument in _vanishing_arguments(tokens):
        values = values_at(argument, box)
        if values is None or not np.all(np.isfinite(values)):
            return True
        if np.any(values == 0.0) or (values.min() < 0.0 < values.max()):
            return True
    return False


# For each operator with a pole: which operand's zero makes it (from the
# left), and what to apply to that operand first (the tangent's pole is
# where its argument's cosine vanishes).
_POLES = {
    "Inv": (0, []),
    "Divide": (1, []),
    "Log": (0, []),
    "VORN": (1, []),  # exp(a) - log(b)
    "Tan": (0, [("op", "Cos", 1)]),
}


def _vanishing_arguments(tokens):
    """The postfix tokens of each argument whose zero is a pole."""
    starts, found = [], []
    for i, token in enumerate(tokens):
        if token[0] != "op":
            starts.append(i)
            continue
        arity = token[2]
        operands = starts[len(starts) - arity:]
        del starts[len(starts) - arity:]
        spans = [(begin, end) for begin, end in zip(operands, [*operands[1:], i])]
        if token[1] in _POLES:
            which, then = _POLES[token[1]]
            begin, end = spans[which]
            found.append(list(tokens[begin:end]) + then)
        starts.append(operands[0])
    return found


# A tame formula is preferred to a wild choice while its error is within
# this factor of the choice's.
_TAME_ERROR_FACTOR = 4.0
# How far beyond the data (a share of the box's width on each side) a formula
# must stay tame.
_BEYOND = 0.25


def tame_choice(front, chosen, problem):
    """(the index to choose, a note's tail): the chosen formula, unless it
    is undefined or leaves the targets' range by orders of magnitude just
    beyond the data while a tame formula within a few times its error
    exists; then the most accurate such formula."""
    box = box_sample(problem.X, _BEYOND)
    if tame_on(front[chosen], box, problem.y):
        return chosen, ""
    bound = _TAME_ERROR_FACTOR * front[chosen].error
    tame = [i for i, r in enumerate(front) if r.error <= bound and tame_on(r, box, problem.y)]
    if not tame:
        return chosen, ""
    better = min(tame, key=lambda i: (front[i].error, front[i].complexity))
    return better, "; a formula that runs wild just beyond the data was passed over"
