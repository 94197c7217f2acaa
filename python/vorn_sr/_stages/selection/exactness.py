"""When a fit is exact: the one rule the looks, the stages and the choice all
use before they call a formula the data's law.

A formula is exact when all three hold:

1. Its mean squared error is at the level rounding leaves. Double precision
   carries a relative error of about 1e-16 in every value, so a formula
   computed from terms of magnitude m cannot agree with y better than a few
   ulps of m per row. The level is taken from the magnitudes of y and of
   the formula's terms, row by row; and whatever rounding allows, the error
   must also be a negligible share of y's variance (the mean removed), so
   that a large offset does not let any formula pass.
2. Rows are left over beyond its fitted constants: with as many constants
   as rows, any formula passes through every row.
3. It extrapolates. Its constants refitted on the rows of one half of each
   column's range in turn must predict the rows of the other half at
   rounding too: their own rounding, plus the rounding of the fitted rows
   as the refit carries it over. A law does; a Taylor polynomial, a spline
   or any other approximant that only holds over the sampled range does
   not, for its error grows fast beyond the rows it was fitted on. Where
   too few rows lie on either side, or the refit would amplify rounding
   too much for the check to tell, the fit is not called exact.
"""

from __future__ import annotations

import math
import sys
from fractions import Fraction

import numpy as np

from vorn_sr._stages.algebra.evaluation import constant_positions, mean_square, values_at
from vorn_sr._stages.problem import rows
from vorn_sr._stages.selection.refit import fitted

# Rounding allowed per row, in units of the double's epsilon times the
# magnitude of the row's largest term. A law whose constants are fitted to
# convergence agrees with y to about an ulp, on the rows it was fitted on
# and beyond them; an approximant can come as close on its own rows, but
# not beyond them (the third test).
ROUNDING_ULPS = 8.0
# Whatever the rounding of a large offset allows, an exact fit leaves no
# more than this share of y's variance.
VARIANCE_SHARE = 1e-12
# Rows beyond a formula's constants that an exact fit must leave over.
ROWS_LEFT_OVER = 2
# The looks that solve for a law by linear algebra offer a least-squares fit
# as a candidate when it leaves at most this share of the target's sum of
# squares: a law leaves rounding (1e-29 and below), while a long sum that
# only approximates a smooth function leaves more. The candidate is then
# judged by the rule above, like any other.
SCREENING_SHARE = 1e-25
# The extrapolation check refits on the half of the rows at one end of a
# column's range (more where the formula's constants need them) and
# predicts the other half: out to twice the range it was fitted on. Ends
# rather than the middle: an approximant's error grows with the distance
# it extrapolates, and from one end that distance is twice as long.
PART_SHARE = 0.5
# The most rounding the refit may carry over to the predicted rows, in
# times their own rounding level (a sixteenfold amplitude): beyond it the
# check could not tell a law from an approximant.
MOST_CARRIED = 256.0
# Constants at a fraction of at most this denominator are a law's form
# (2, 1/2, 1.7), which the extrapolation check leaves as they are.
SIMPLE_DENOMINATOR = 12
# Rows the check needs on the side it predicts.
FEWEST_OUTER_ROWS = 2

_EPSILON = sys.float_info.epsilon
# How much larger than y's own rounding the rounding of terms that cancel
# is taken to be at most (in squares: terms a thousand times y).
_CANCELLING = 1e6


def rounding_level(y, weights=None, terms=None):
    """The mean squared error that rounding leaves for a formula of y whose
    terms have magnitudes ``terms`` (per row; y's own when not given)."""
    scale = np.abs(y) if terms is None else np.maximum(np.abs(y), terms)
    with np.errstate(over="ignore"):
        squares = (ROUNDING_ULPS * _EPSILON * scale) ** 2
    level = float(np.mean(squares if weights is None else weights * squares))
    return level if math.isfinite(level) else math.inf


def error_bound(y, weights=None, terms=None):
    """The largest mean squared error an exact fit of y may have: the
    rounding level, but never more than a negligible share of y's variance.
    A constant y has no variance to share: its constant is exact at the
    rounding level alone."""
    level = rounding_level(y, weights, terms)
    if len(y) == 0 or np.all(y == y[0]):
        return level
    with np.errstate(over="ignore", invalid="ignore"):
        center = np.average(y, weights=weights)
        spread = (y - center) ** 2
        variance = float(np.mean(spread if weights is None else weights * spread))
    return min(level, VARIANCE_SHARE * variance) if math.isfinite(variance) else level


def term_magnitudes(tokens, X):
    """Per row, the largest magnitude among the values the formula adds or
    subtracts: where large terms cancel, rounding is relative to them, not
    to the result. None when a term cannot be evaluated."""
    starts, largest = [], np.zeros(X.shape[0])
    for i, token in enumerate(tokens):
        if token[0] != "op":
            starts.append(i)
            continue
        arity = token[2]
        operand_starts = starts[len(starts) - arity:]
        del starts[len(starts) - arity:]
        if token[1] in ("Plus", "Subtract"):
            bounds = [*operand_starts, i]
            for start, end in zip(bounds, bounds[1:]):
                values = values_at(tokens[start:end], X)
                if values is None:
                    return None
                largest = np.fmax(largest, np.abs(values))
        starts.append(operand_starts[0] if operand_starts else i)
    return largest


def at_rounding(tokens, error, X, y, weights=None):
    """Whether an error of a formula (its tokens) on (X, y) is at the
    rounding level."""
    # Terms of any magnitude allow no more than the variance's share, and
    # terms a thousand times y's size no more than a millionfold y's own
    # rounding: most formulas are decided by that alone, without evaluating
    # their terms.
    if math.isnan(error) or error > min(error_bound(y, weights, np.inf), _CANCELLING * rounding_level(y, weights)):
        return False
    terms = term_magnitudes(tokens, X)
    return terms is not None and error <= error_bound(y, weights, terms)


def splits(X, needed):
    """The (fit rows, predicted rows) of the extrapolation check: for each
    column that varies, the rows of the lower half of its range (or as many
    as the formula needs) predicting the others, then the upper half
    predicting the lower. Rows at equal distance (integer columns) stay
    together on one side. An empty list when no column leaves enough rows
    on both sides."""
    found = []
    n_rows = X.shape[0]
    share = max(PART_SHARE, needed / max(n_rows, 1))
    position = min(max(math.ceil(share * n_rows) - 1, 0), n_rows - 1)
    for column in X.T:
        low, high = column.min(), column.max()
        if not high > low:
            continue
        for distance in (column - low, high - column):
            inside = distance <= np.sort(distance)[position]
            fit_rows, predicted = np.flatnonzero(inside), np.flatnonzero(~inside)
            if len(fit_rows) >= needed and len(predicted) >= FEWEST_OUTER_ROWS:
                found.append((fit_rows, predicted))
    return found


def free_constants(tokens):
    """The positions of the constants the extrapolation check refits: all
    but those at a simple fraction (denominator at most SIMPLE_DENOMINATOR,
    to the last few bits). A law's whole and half coefficients are part of
    its form, not fitted numbers, and refitting them on half the range
    would only blur the check with their rounding."""
    free = []
    for position in constant_positions(tokens):
        value = tokens[position][1]
        simple = Fraction(value).limit_denominator(SIMPLE_DENOMINATOR) if math.isfinite(value) else None
        if simple is None or abs(float(simple) - value) > 1e-12 * max(abs(value), 1.0):
            free.append(position)
    return free


def extrapolates(tokens, X, y, weights=None):
    """Whether the formula's constants, refitted on each half of each
    column's range, predict the rows of the other half at rounding: the
    rounding of those rows, plus the rounding of the rows fitted on as the
    refit carries it over to them."""
    free = free_constants(tokens)
    pairs = splits(X, len(free) + ROWS_LEFT_OVER)
    part = (lambda at: None) if weights is None else (lambda at: weights[at])
    for inner, outer in pairs:
        inner_tokens, _ = fitted(tokens, X[inner], y[inner], part(inner), free)
        X_in, y_in, X_out, y_out = X[inner], y[inner], X[outer], y[outer]
        error = mean_square(values_at(inner_tokens, X_out), y_out, part(outer))
        if math.isnan(error):
            return False
        terms_in, terms_out = term_magnitudes(inner_tokens, X_in), term_magnitudes(inner_tokens, X_out)
        if terms_in is None or terms_out is None:
            return False
        level = rounding_level(y_out, part(outer), terms_out)
        carried = _carried_rounding(inner_tokens, free, X_in, X_out, np.maximum(np.abs(y_in), terms_in), part(inner))
        # Constants that amplify rounding this much (nearly as many as the
        # rows, or a polynomial far from where it was fitted) would let
        # almost any error pass: the check has no power, and what it cannot
        # confirm is not exact.
        if carried > MOST_CARRIED * level or not error <= level + carried:
            return False
    return bool(pairs)


def _carried_rounding(tokens, positions, X_in, X_out, scale_in, weights_in):
    """The mean square that rounding errors of ROUNDING_ULPS ulps of
    scale_in on the rows X_in, fitted by least squares through the
    formula's constants at ``positions``, make on the rows X_out (to first
    order). A law fitted on one half of a range carries rounding over to
    the other half amplified, the more so the farther it extrapolates."""
    if not positions:
        return 0.0
    columns_in, columns_out = [], []
    for p in positions:
        value = tokens[p][1]
        step = 1e-6 * abs(value) if value != 0.0 else 1e-6
        moved = []
        for shift in (step, -step):
            changed = list(tokens)
            changed[p] = ("param", value + shift, tokens[p][2])
            moved.append((values_at(changed, X_in), values_at(changed, X_out)))
        (up_in, up_out), (down_in, down_out) = moved
        if any(v is None for v in (up_in, up_out, down_in, down_out)):
            return math.inf
        columns_in.append((up_in - down_in) / (2 * step))
        columns_out.append((up_out - down_out) / (2 * step))
    J_in, J_out = np.column_stack(columns_in), np.column_stack(columns_out)
    root = np.ones(len(scale_in)) if weights_in is None else np.sqrt(weights_in)
    with np.errstate(all="ignore"):
        if not (np.all(np.isfinite(J_in)) and np.all(np.isfinite(J_out))):
            return math.inf
        # Each predicted row is a linear combination of the fitted rows' values.
        carry = J_out @ np.linalg.pinv(J_in * root[:, None]) * root[None, :]
        noise = (ROUNDING_ULPS * _EPSILON * scale_in) ** 2
        carried = float(np.mean(carry**2 @ noise))
    return carried if math.isfinite(carried) else math.inf


def holds(result, problem):
    """Whether the result (its error on the problem's rows) is the data's
    exact law by the three tests above."""
    distinct = rows.without_repeats(problem)
    # A covering subsample is as good a witness of the terms' magnitudes and
    # of extrapolation as every row, and bounds the cost on large data.
    sample = rows.restricted(distinct, rows.covering_rows(distinct.X, distinct.y, rows.REFIT_ROWS))
    return holds_on(result._postfix(), result.error, sample.X, sample.y, sample.weights, len(distinct.y))


def holds_on(tokens, error, X, y, weights=None, n_distinct=None):
    """Whether a formula (its tokens, its error on (X, y)) is the exact law
    of these rows, which hold n_distinct distinct rows (all of them when
    not given)."""
    n_distinct = len(y) if n_distinct is None else n_distinct
    if len(constant_positions(tokens)) + ROWS_LEFT_OVER > n_distinct:
        return False
    if math.isnan(error) or error > min(error_bound(y, weights, np.inf), _CANCELLING * rounding_level(y, weights)):
        return False
    # Constants a few ulps short of their optimum would blur the test, which
    # is about the formula, not about how far its refit went.
    tokens, error = fitted(tokens, X, y, weights)
    return at_rounding(tokens, error, X, y, weights) and extrapolates(tokens, X, y, weights)


def simplest_exact(results, problem):
    """The simplest of the results that is exact on the problem, or None."""
    for result in sorted(results, key=lambda r: (r.complexity, r.error)):
        if holds(result, problem):
            return result
    return None
