"""Formulas the stages build themselves, as postfix tokens over the original
columns: monomials, a result scored on the data, and the Pareto filter that
merges fronts.

A token is ("var", i), ("param", re, im) or ("op", name, arity), as
``_core._result_from_postfix`` takes them.
"""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np

import vorn_sr._core as _core


def _integer_power(base, k):
    """Postfix tokens of base**k for a whole k >= 1."""
    if k == 1:
        return list(base)
    if k == 2:
        return base + [("op", "Square", 1)]
    if k == 3:
        return base + [("op", "Cube", 1)]
    if k % 2 == 0:
        return _integer_power(base, k // 2) + [("op", "Square", 1)]
    return _integer_power(base, k - 1) + base + [("op", "Times", 2)]


def _product(factors):
    tokens = []
    for n, factor in enumerate(factors):
        tokens += factor
        if n:
            tokens.append(("op", "Times", 2))
    return tokens


def monomial_tokens(exponents):
    """Postfix tokens of prod x_i**a_i with Times, Divide, Square, Cube, Sqrt
    and Inv; None for the empty monomial. The half powers share one Sqrt
    (sqrt(L/g), not sqrt(L)/sqrt(g)); their columns are positive, so that
    is exact. Other fractions, rare in physics, go through Exp and Log."""
    up, down = [], []
    halves = [2 * e if e.denominator == 2 else Fraction(0) for e in exponents]
    for i, e in enumerate(exponents):
        if e.denominator == 1 and e:
            (up if e > 0 else down).append(_integer_power([("var", i)], abs(e.numerator)))
        elif e.denominator > 2:
            up.append([("var", i), ("op", "Log", 1), ("param", float(e), 0.0), ("op", "Times", 2), ("op", "Exp", 1)])
    if any(halves):
        up.append(monomial_tokens(halves) + [("op", "Sqrt", 1)])
    if not up and not down:
        return None
    if not down:
        return _product(up)
    if not up:
        return _product(down) + [("op", "Inv", 1)]
    return _product(up) + _product(down) + [("op", "Divide", 2)]


def monomial_values(X, exponents):
    """prod x_i**a_i at every row of X."""
    out = np.ones(X.shape[0])
    for i, e in enumerate(exponents):
        if e:
            out = out * (X[:, i] ** float(e))
    return out


def scored(tokens, X, y, weights=None):
    """The result of these tokens with its error on (X, y), the squares
    weighed by the rows' weights when given, or None when it does not give a
    finite value on every row."""
    try:
        draft = _core._result_from_postfix(tokens, 0.0)
    except ValueError:  # a constant the bytes cannot hold (not finite)
        return None
    prediction = np.asarray(draft.predict(X), dtype=np.float64)
    if not np.all(np.isfinite(prediction)):
        return None
    squares = (prediction - y) ** 2
    error = float(np.mean(squares if weights is None else weights * squares))
    if not math.isfinite(error):
        return None
    return _core._result_from_postfix(tokens, error)


def pareto_front(results):
    """The results each more accurate than every simpler one (NaN errors
    left out), lowest error first."""
    ordered = sorted((r for r in results if not math.isnan(r.error)), key=lambda r: (r.complexity, r.error))
    kept, best = [], math.inf
    for r in ordered:
        if r.error < best:
            kept.append(r)
            best = r.error
    kept.sort(key=lambda r: (r.error, r.complexity))
    return kept
