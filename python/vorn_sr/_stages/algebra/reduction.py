"""A reduction of the problem, y = M(x) * f(Z(x)) with M a monomial and the
columns Z products of powers of the features: the columns and target its
search sees, and its formulas written back over the original features. The
units reduction and the power-law factor are both such reductions.

A reduction is a dict of plain values (it is pickled with the estimator):
"monomial" and "groups", exponent lists of Fractions, and "constant_units",
the units a fitted constant carries, or None.
"""

from __future__ import annotations

import math

import numpy as np

from vorn_sr._stages.algebra.evaluation import pareto_front, scored
from vorn_sr._stages.algebra.monomials import monomial_tokens, monomial_values


def transform(reduction, X, y):
    """(columns of the groups, target of the search, scale) for the search."""
    Z = np.column_stack([monomial_values(X, g) for g in reduction["groups"]]) if reduction["groups"] else None
    t = y / monomial_values(X, reduction["monomial"])
    scale = 1.0
    if reduction["constant_units"] is not None:
        # The constant that carries the units, drawn out so f is of order 1.
        rms = float(np.sqrt(np.mean(t * t)))
        scale = rms if math.isfinite(rms) and rms > 0 else 1.0
    return Z, t / scale, scale


def _assemble(f_tokens, reduction, scale):
    group_tokens = [monomial_tokens(g) for g in reduction["groups"]]
    tokens = []
    for token in f_tokens:
        if token[0] == "var":
            tokens += group_tokens[token[1]]
        elif token[0] in ("param", "op"):
            tokens.append(token)
        else:
            raise ValueError(f"cannot rewrite token {token!r} of a search result")
    m = monomial_tokens(reduction["monomial"])
    if m is not None:
        tokens += m + [("op", "Times", 2)]
    if reduction["constant_units"] is not None:
        tokens += [("param", scale, 0.0), ("op", "Times", 2)]
    return tokens


def reassemble(reduction, front, scale, X, y, weights=None):
    """The front of the search over the groups as results over the original
    columns, errors measured on (X, y), lowest error first. Entries that
    overflow on the data are left out; an entry is kept only if no simpler
    one is at least as accurate."""
    results = []
    for result in front:
        rebuilt = scored(_assemble(result._postfix(), reduction, scale), X, y, weights)
        if rebuilt is not None:
            results.append(rebuilt)
    return pareto_front(results)


def constant_fit(reduction, X, y, weights=None):
    """y = C * M (no dimensionless group): the least-squares C, as a front.
    C carries the missing units when constants may have units."""
    m = monomial_values(X, reduction["monomial"])
    if weights is None:
        c = float(np.dot(y, m) / np.dot(m, m))
    else:
        c = float(np.dot(weights * y, m) / np.dot(weights * m, m))
    tokens = [("param", c, 0.0)]
    rest = monomial_tokens(reduction["monomial"])
    if rest is not None:
        tokens = rest + tokens + [("op", "Times", 2)]
    result = scored(tokens, X, y, weights)
    if result is None:
        raise ValueError("the target's monomial overflows on the data")
    return [result]


def describe(reduction, names):
    """The monomial and groups as text over the feature names, for users."""

    def power(name, e):
        return name if e == 1 else f"{name}**{e}" if e.denominator == 1 else f"{name}**({e})"

    def text(exponents):
        up = [power(name, e) for name, e in zip(names, exponents) if e > 0]
        down = [power(name, -e) for name, e in zip(names, exponents) if e < 0]
        top = "*".join(up) or "1"
        if not down:
            return top
        return f"{top}/{down[0]}" if len(down) == 1 else f"{top}/({'*'.join(down)})"

    return text(reduction["monomial"]), [text(g) for g in reduction["groups"]]
