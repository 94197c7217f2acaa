"""Laws that are sparse rational functions of monomials, found by linear algebra.

Many laws are a ratio of two short sums of monomials: m*(vx**2 + vy**2)/2 +
m*g*h, (m1*r1 + m2*r2)/(m1 + m2), (T1 - T2)/(L1/k1 + L2/k2), (u + v)/(1 +
u*v/c**2). Such a law is a linear relation between columns that are known
before any search:

    y*p0 + sum_i b_i * y*p_i = sum_j a_j * q_j

with p and q monomials of the features. With p0 fixed (the anchor), the
coefficients are a sparse least-squares problem over a dictionary of
candidate columns. Pruning a fit over all of them (or, for large
dictionaries, forward selection with a small beam) finds the few terms of a
true law, and an exact fit on a couple of hundred rows cannot happen by
chance. Units, when given, keep only the terms with the anchor's units,
which shrinks the dictionary by orders of magnitude.
"""

from __future__ import annotations

import functools
import itertools
import math
import time
from fractions import Fraction

import numpy as np

from vorn_sr._stages.looks.sparse import grown_supports, normalized, pruned
from vorn_sr._stages.selection.exactness import ROWS_LEFT_OVER, SCREENING_SHARE

_POWERS = (-2, -1, 1, 2)
# Most factors in one term of the numerator, and in one of the denominator.
_TERM_SUPPORT = 4
_ANCHOR_SUPPORT = 2
_MOST_TERMS = 7
_BEAM = 3
# Anchors tried (those with terms of their units), simplest first: a fixed
# count keeps a fit without a time budget deterministic.
_MOST_ANCHORS = 128
# Rows the relation is looked for on, the most monomials enumerated, and
# the most whose values are computed (the simplest; _ROWS * _MOST_VALUES
# doubles at most).
_ROWS = 400
_MOST_VECTORS = 100000
_MOST_VALUES = 40000
# Dictionaries past this size are cut to their simplest columns.
_LARGEST_DICTIONARY = 4000
# Dictionaries up to this many columns are pruned from the full fit down.
_BACKWARD_COLUMNS = 150
# A relation holds when what it leaves is at most this share of the
# anchor's sum of squares; more terms than _MOST_TERMS (and a few pruned
# away) are taken for an approximation too.
_EXACT_RESIDUAL = SCREENING_SHARE
# Fewer rows than this hold no relation worth the name.
_FEWEST_ROWS = 8



@functools.lru_cache(maxsize=16)
def exponent_vectors(n, support):
    """Integer exponent vectors over n columns with at most `support` nonzero
    entries from _POWERS, simplest first (the zero vector first). Shared
    between calls: read only."""
    blocks = [np.zeros((1, n), dtype=np.int64)]
    for k in range(1, min(support, n) + 1):
        powers = np.array(list(itertools.product(_POWERS, repeat=k)), dtype=np.int64)
        for columns in itertools.combinations(range(n), k):
            block = np.zeros((len(powers), n), dtype=np.int64)
            block[:, list(columns)] = powers
            blocks.append(block)
    vectors = np.concatenate(blocks)
    vectors = vectors[np.lexsort((np.abs(vectors).sum(axis=1), (vectors != 0).sum(axis=1)))]
    vectors.flags.writeable = False
    return vectors


def _dimension_matrix(x_dims, y_dims):
    """Integer matrices of the features' and y's units (rows: base dimensions),
    scaled to whole numbers so that comparing units is exact."""
    names = sorted(set().union(y_dims, *x_dims))
    scale = math.lcm(1, *(e.denominator for d in [*x_dims, y_dims] for e in d.values()))
    D = np.array([[int(d.get(name, Fraction(0)) * scale) for d in x_dims] for name in names], dtype=np.int64)
    b = np.array([int(y_dims.get(name, Fraction(0)) * scale) for name in names], dtype=np.int64)
    return D.reshape(len(names), len(x_dims)), b


def _monomials(X, vectors):
    """Columns prod x_i**v_i, one per vector; NaN where a value is not finite."""
    with np.errstate(all="ignore"):
        logs_ok = np.all(X != 0, axis=0)
        out = np.ones((X.shape[0], len(vectors)))
        for i in range(X.shape[1]):
            powers = vectors[:, i]
            for p in np.unique(powers):
                if p == 0:
                    continue
                if p < 0 and not logs_ok[i]:
                    out[:, powers == p] = np.nan
                else:
                    out[:, powers == p] *= (X[:, i] ** float(p))[:, None]
    return out


def _leaves(Dn, target, support):
    """(what the least-squares fit over the support leaves of the target's
    sum of squares, its coefficients)."""
    coef, *_ = np.linalg.lstsq(Dn[:, support], target, rcond=None)
    left = target - Dn[:, support] @ coef
    return float(left @ left), coef


def _greedy(D, target, deadline):
    """Sparse coefficients c with D[:, S] c = target to rounding, by forward
    selection with a beam; (support, coefficients) or None."""
    norms, _, Dn = normalized(D)
    goal = float(target @ target)
    if goal == 0.0:
        return None
    beam = [()]
    seen = set()
    for _ in range(_MOST_TERMS):
        grown = grown_supports(Dn, target, beam, seen, _BEAM)
        if not grown or time.perf_counter() > deadline:
            return None
        grown.sort(key=lambda g: g[0])
        for _, key in grown[:_BEAM]:
            if _leaves(Dn, target, list(key))[0] <= _EXACT_RESIDUAL * goal:
                return _exact_support(Dn, target, key, goal, norms)
        beam = [key for _, key in grown[:_BEAM]]
    return None


def _backward(D, target, deadline):
    """The same as _greedy for a dictionary of few columns: the fit over all
    of them, then columns taken out, the ones whose loss the fit feels least
    first, while the relation still holds. Forward steps go astray when the
    columns are nearly collinear (powers of two ratios); a fit that starts
    from everything cannot miss a term."""
    norms, usable, Dn = normalized(D)
    goal = float(target @ target)
    if goal == 0.0:
        return None

    def exact(support):
        left, coef = _leaves(Dn, target, support)
        return left <= _EXACT_RESIDUAL * goal, coef

    support = np.flatnonzero(usable).tolist()
    if not support:
        return None
    holds, coef = exact(support)
    if not holds:
        return None
    while len(support) > 1 and time.perf_counter() <= deadline:
        A = Dn[:, support]
        inverse = np.linalg.pinv(A.T @ A)
        coef = inverse @ (A.T @ target)
        order = np.argsort(coef**2 / np.maximum(np.diag(inverse), 1e-300))
        # Half of the columns at once while that holds, then fewer: a few
        # fits instead of one per column.
        count = max(1, len(support) // 2)
        while count >= 1:
            dropped = set(order[:count].tolist())
            trial = [c for j, c in enumerate(support) if j not in dropped]
            if exact(trial)[0]:
                support = trial
                break
            count //= 2
        else:
            break
    return _exact_support(Dn, target, support, goal, norms)


def _exact_support(Dn, target, key, goal, norms):
    """(the support without the columns the relation holds without, its
    coefficients over the raw columns), or None for too many terms."""
    key = pruned(key, lambda trial: _leaves(Dn, target, trial)[0] <= _EXACT_RESIDUAL * goal,
                 order=lambda support: sorted(support, reverse=True))
    _, coef = _leaves(Dn, target, key)
    if len(key) > _MOST_TERMS + 3:
        return None
    return tuple(key), coef / norms[key]


def _backward_columns(n_rows):
    """How many columns the full fit of _backward may hold: rows must be
    left over (an eighth of them, and at least ROWS_LEFT_OVER), or any
    target fits."""
    return min(_BACKWARD_COLUMNS, n_rows - max(ROWS_LEFT_OVER, n_rows // 8))


def _vector_count(n, support):
    return sum(math.comb(n, k) * len(_POWERS) ** k for k in range(min(support, n) + 1))


def find(X, y, units=None, seconds=None, term_support=None, weights=None):
    """(numerator, denominator) of an exact sparse rational law of y, each a
    list of (coefficient, exponent vector) with the anchor's coefficient 1 in
    the denominator, or None. `units` is (x_dims, y_dims) to keep only terms
    whose units agree; `term_support`, the most factors per term of the
    numerator (default 4 with units, 3 without). The caller checks the law
    on all rows: this looks at a few hundred of them. With row weights, its
    least squares weigh each row's equation by them."""
    deadline = math.inf if seconds is None else time.perf_counter() + seconds
    if X.shape[0] < _FEWEST_ROWS or not np.all(np.isfinite(y)):
        return None
    if X.shape[0] > _ROWS:
        rows = np.linspace(0, X.shape[0] - 1, _ROWS).astype(np.intp)
        X, y = X[rows], y[rows]
        weights = None if weights is None else weights[rows]
    root = None if weights is None else np.sqrt(weights)
    n = X.shape[1]
    # Fewer factors per term where the columns are many, so that the
    # dictionary stays within memory; none fit, nothing to look for.
    support = term_support or (_TERM_SUPPORT if units is not None else 3)
    most = _MOST_VECTORS if units is not None else _MOST_VALUES
    while support > 0 and _vector_count(n, support) > most:
        support -= 1
    if support == 0 or _vector_count(n, _ANCHOR_SUPPORT) > _MOST_VECTORS:
        return None
    terms = exponent_vectors(n, support)
    # Terms of the denominator; without units only the simplest of them
    # anchor a relation, since each anchor costs a pass over a large
    # dictionary.
    anchors = exponent_vectors(n, _ANCHOR_SUPPORT)
    anchoring = (anchors != 0).sum(axis=1) <= (_ANCHOR_SUPPORT if units is not None else 1)
    if units is not None:
        Dm, b = _dimension_matrix(*units)
        q_units = terms @ Dm.T
        a_units = anchors @ Dm.T + b
        # Only the terms with some anchor's units can enter a relation.
        wanted = {tuple(u) for u in a_units[anchoring]}
        terms = terms[[tuple(u) in wanted for u in q_units]]
    terms = terms[:_MOST_VALUES]
    if units is not None:
        q_units = terms @ Dm.T
    q_values = _monomials(X, terms)
    a_values = _monomials(X, anchors)
    finite_q = np.all(np.isfinite(q_values), axis=0)
    finite_a = np.all(np.isfinite(a_values), axis=0) & np.all(np.isfinite(a_values * y[:, None]), axis=0)
    distinct = [len(np.unique(X[:, i])) for i in range(n)]
    tried = 0
    for k, anchor in enumerate(anchors):
        if time.perf_counter() > deadline:
            return None
        if not (finite_a[k] and anchoring[k]):
            continue
        q_keep = finite_q.copy()
        p_keep = finite_a.copy()
        p_keep[k] = False
        if units is not None:
            q_keep &= np.all(q_units == a_units[k], axis=1)
            p_keep &= np.all(a_units == a_units[k], axis=1)
        # Terms of both sides, simplest first: the first ones are pruned
        # from their full fit, then all of them go through forward selection.
        q_index = np.flatnonzero(q_keep)
        p_index = np.flatnonzero(p_keep)
        if len(q_index) == 0:
            continue
        tried += 1
        if tried > _MOST_ANCHORS:
            return None
        vectors = np.concatenate([terms[q_index], anchors[p_index]])
        order = np.lexsort((np.abs(vectors).sum(axis=1), (vectors != 0).sum(axis=1)))[:_LARGEST_DICTIONARY]
        on_left = order >= len(q_index)
        dictionary = np.column_stack([q_values[:, q_index], -a_values[:, p_index] * y[:, None]])[:, order]
        target = a_values[:, k] * y
        if root is not None:
            dictionary = dictionary * root[:, None]
            target = target * root
        found = _backward(dictionary[:, :_backward_columns(X.shape[0])], target, deadline)
        if found is None and dictionary.shape[1] > _BACKWARD_COLUMNS:
            found = _greedy(dictionary, target, deadline)
        if found is None:
            continue
        support, coef = found
        numerator = [(float(c), vectors[order[j]]) for j, c in zip(support, coef) if not on_left[j]]
        denominator = [(1.0, anchor)] + [(float(c), vectors[order[j]]) for j, c in zip(support, coef) if on_left[j]]
        if numerator and not _interpolates(numerator + denominator, distinct):
            return _cancelled(numerator, denominator)
    return None


def _interpolates(terms, distinct):
    """Whether the relation has as many free coefficients as some column it
    varies in has values: then any function of that column fits it exactly
    (sin(n) for n in 1, 2, 3 is (a + b*n)/(1 + c*n) there), and the fit
    says nothing of the law."""
    vectors = np.array([v for _, v in terms])
    free = len(terms) - 1
    return any(len(set(vectors[:, i].tolist())) > 1 and free >= distinct[i] for i in range(vectors.shape[1]))


def _cancelled(numerator, denominator):
    """The relation divided by the monomial common to all its terms that
    leaves the smallest exponents (per column, their lower median)."""
    vectors = np.array([v for _, v in numerator + denominator])
    shift = np.sort(vectors, axis=0)[(len(vectors) - 1) // 2]
    return [(c, v - shift) for c, v in numerator], [(c, v - shift) for c, v in denominator]
