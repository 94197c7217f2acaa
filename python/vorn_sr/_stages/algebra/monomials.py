"""Monomials as postfix tokens and as values: the products of powers of the
columns that the looks, the units reduction and the power-law factor write
their laws with.

A token is ("var", i), ("param", re, im) or ("op", name, arity), as
``_core._result_from_postfix`` takes them.
"""

from __future__ import annotations

from fractions import Fraction

import numpy as np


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
