"""Polynomials in few columns, found by linear algebra: x**9 + ... + x and
x**4 - x**3 + y**2/2 - y are sums of monomials of powers past the square,
beyond the rational look's dictionary and ten to forty tokens deep for a
search.

Every monomial of total degree up to d is a column; the degree grows while
the columns leave rows over (a fit with as many columns as rows passes
through any data), up to 9. A fit that leaves rounding at some degree is
pruned to the terms the law needs. On a narrow range any smooth function
is a polynomial to rounding at a high enough degree; at degree 9 over the
range of the data its remainder still shows, so the degree stops there.
"""

from __future__ import annotations

import itertools
import math
from fractions import Fraction

import numpy as np

from vorn_sr._stages.algebra.monomials import monomial_tokens
from vorn_sr._stages.looks.sparse import pruned
from vorn_sr._stages.selection.exactness import ROWS_LEFT_OVER

_MOST_DEGREE = 9
# At most this many columns: beyond them the dictionary of monomials is too
# large for polynomials in every column.
_MOST_COLUMNS = 3
# Columns beyond this magnitude would overflow when squared in a fit.
_LARGEST = 1e150


def _exponents(n, degree):
    """Exponent vectors over n columns of total degree 1..degree, by degree."""
    return [v for d in range(1, degree + 1) for v in _of_degree(n, d)]


def _of_degree(n, d):
    return [v for v in itertools.product(range(d + 1), repeat=n) if sum(v) == d][::-1]


def polynomial_terms(X, y, is_exact, weights=None):
    """[(coefficient, exponent vector)] of the polynomial law of y (the
    constant term's vector all zeros), or None. `is_exact(left, goal)` says
    whether a least-squares fit leaving `left` of `goal` holds."""
    n_rows, n = X.shape
    if n > _MOST_COLUMNS or n_rows < 1 + ROWS_LEFT_OVER + 1:
        return None
    # Centred and scaled columns keep the powers' columns apart in floating
    # point; the fit is the same polynomial.
    centre = (X.max(axis=0) + X.min(axis=0)) / 2
    half = (X.max(axis=0) - X.min(axis=0)) / 2
    if np.any(half == 0):
        return None
    root = None if weights is None else np.sqrt(weights)
    target = y if root is None else y * root
    goal = float(target @ target)
    if goal == 0.0:
        return None
    for degree in range(1, _MOST_DEGREE + 1):
        vectors = [(0,) * n] + _exponents(n, degree)
        if len(vectors) + ROWS_LEFT_OVER > n_rows:
            return None
        D = _columns((X - centre) / half, vectors)
        if root is not None:
            D = D * root[:, None]
        coef, left = _fit(D, target)
        if not is_exact(left, goal):
            continue
        # The law over the user's columns: expand the fit over the raw
        # columns (same degree, so the same space), then prune.
        raw = _columns(X, vectors)
        if root is not None:
            raw = raw * root[:, None]
        if not np.all(np.abs(raw) <= _LARGEST):
            return None
        support = _pruned(raw, target, list(range(len(vectors))), goal, is_exact)
        if support is None:
            return None
        coef, _ = _fit(raw[:, support], target)
        return [(float(c), np.array(vectors[j], dtype=np.int64)) for j, c in zip(support, coef)]
    return None


def _columns(X, vectors):
    return np.column_stack([np.prod(X ** np.array(v, dtype=np.float64), axis=1) for v in vectors])


def _fit(D, target):
    norms = np.linalg.norm(D, axis=0)
    norms = np.where(norms > 0, norms, 1.0)
    coef, *_ = np.linalg.lstsq(D / norms, target, rcond=None)
    left = target - (D / norms) @ coef
    return coef / norms, float(left @ left)


def _pruned(D, target, support, goal, is_exact):
    """The support without the terms the law holds without, the term whose
    loss the fit feels least tried first; None when the fit over the raw
    columns does not hold (too ill-conditioned to tell)."""
    if not is_exact(_fit(D[:, support], target)[1], goal):
        return None

    def weakest_first(columns):
        coef, _ = _fit(D[:, columns], target)
        norms = np.linalg.norm(D[:, columns], axis=0)
        return [columns[k] for k in np.argsort(np.abs(coef) * norms)]

    return pruned(support, lambda trial: is_exact(_fit(D[:, trial], target)[1], goal), weakest_first, rerank=True)


def horner_tokens(terms):
    """Postfix tokens of a one-column polynomial in nested form,
    ((a*x + b)*x + c)*x + d, with unit coefficients left out; None for more
    than one column."""
    if terms[0][1].shape[0] != 1:
        return None
    by_power = {int(v[0]): c for c, v in terms}
    top = max(by_power)
    low = min(by_power)
    x = [("var", 0)]
    tokens = _scaled(x, by_power[top]) if top > low else None
    if tokens is None:
        return None
    for p in range(top - 1, low - 1, -1):
        c = by_power.get(p)
        if c is not None:
            tokens = tokens + _addend(c)
        if p > low:
            tokens = tokens + x + [("op", "Times", 2)]
    if low > 0:
        tokens = tokens + monomial_tokens([Fraction(low)]) + [("op", "Times", 2)]
    return tokens


def _scaled(tokens, c):
    if c == 1.0:
        return list(tokens)
    if c == -1.0:
        return tokens + [("op", "Neg", 1)]
    return tokens + [("param", c, 0.0), ("op", "Times", 2)]


def _addend(c):
    if c < 0 and not math.isinf(c):
        return [("param", -c, 0.0), ("op", "Subtract", 2)]
    return [("param", c, 0.0), ("op", "Plus", 2)]
