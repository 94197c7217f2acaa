"""Exact linear algebra over the rationals for units: the dimensionless
groups of the features' units, and the product of powers of the features
that has y's units. Exponents are Fractions, so a group is dimensionless
exactly, not to rounding."""

from __future__ import annotations

import itertools
import math
from fractions import Fraction

# Subsets of columns examined when looking for the simplest groups; past it
# the plain elimination basis is used.
_MAX_SUBSETS = 20000


def _rref(rows, n):
    """Reduced row echelon form of rows (lists of Fraction of length n) and
    the pivot columns."""
    rows = [list(row) for row in rows]
    pivots = []
    r = 0
    for c in range(n):
        pivot = next((i for i in range(r, len(rows)) if rows[i][c] != 0), None)
        if pivot is None:
            continue
        rows[r], rows[pivot] = rows[pivot], rows[r]
        lead = rows[r][c]
        rows[r] = [v / lead for v in rows[r]]
        for i in range(len(rows)):
            if i != r and rows[i][c] != 0:
                factor = rows[i][c]
                rows[i] = [a - factor * b for a, b in zip(rows[i], rows[r])]
        pivots.append(c)
        r += 1
        if r == len(rows):
            break
    return rows[:r], pivots


def _nullspace(rows, n):
    reduced, pivots = _rref(rows, n)
    basis = []
    for free in (c for c in range(n) if c not in pivots):
        v = [Fraction(0)] * n
        v[free] = Fraction(1)
        for row, p in zip(reduced, pivots):
            v[p] = -row[free]
        basis.append(v)
    return basis


def _solve(rows, b, n):
    """One solution a of rows @ a = b (free unknowns 0), or None."""
    augmented = [list(row) + [bi] for row, bi in zip(rows, b)]
    reduced, pivots = _rref(augmented, n + 1)
    if n in pivots:
        return None
    a = [Fraction(0)] * n
    for row, p in zip(reduced, pivots):
        a[p] = row[n]
    return a


def _rank(vectors, n):
    return len(_rref(vectors, n)[1]) if vectors else 0


def _integral(v):
    """v scaled to coprime integers, the sign making most exponents positive."""
    scale = math.lcm(*(x.denominator for x in v))
    ints = [int(x * scale) for x in v]
    g = math.gcd(*ints)
    ints = [x // g for x in ints]
    positive = sum(x > 0 for x in ints)
    negative = sum(x < 0 for x in ints)
    first = next(x for x in ints if x)
    if negative > positive or (negative == positive and first < 0):
        ints = [-x for x in ints]
    return [Fraction(x) for x in ints]


def _simplicity(v):
    # Whole exponents first (a fractional power of the monomial puts roots
    # into every formula: I**(1/4) rather than L for a length), then fewer
    # columns, then smaller exponents.
    support = [x for x in v if x]
    return (max((x.denominator for x in support), default=1), len(support),
            max((abs(x) for x in support), default=0), sum(abs(x) for x in support))


def _subsets(n, largest):
    count = sum(math.comb(n, k) for k in range(1, min(largest, n) + 1))
    if count > _MAX_SUBSETS:
        return None
    return itertools.chain.from_iterable(itertools.combinations(range(n), k) for k in range(1, min(largest, n) + 1))


def dimensionless_groups(matrix, n):
    """A basis of dimensionless monomials (integer exponent vectors), the
    simplest first: the circuits (minimal dependent column sets) of the
    dimension matrix, taken greedily by simplicity, which yields a basis of
    least total weight."""
    basis = _nullspace(matrix, n)
    if not basis:
        return []
    rank = n - len(basis)
    subsets = _subsets(n, rank + 1)
    if subsets is None:
        return [_integral(v) for v in basis]
    candidates = []
    for subset in subsets:
        sub = [[row[c] for c in subset] for row in matrix]
        null = _nullspace(sub, len(subset))
        if len(null) == 1 and all(null[0]):
            v = [Fraction(0)] * n
            for c, x in zip(subset, null[0]):
                v[c] = x
            candidates.append(_integral(v))
    candidates.sort(key=_simplicity)
    chosen = []
    for v in candidates:
        if _rank(chosen + [v], n) > len(chosen):
            chosen.append(v)
            if len(chosen) == len(basis):
                break
    return chosen


def target_monomial(matrix, b, n):
    """The simplest exponent vector a with matrix @ a = b, or None."""
    if not any(b):
        return [Fraction(0)] * n
    particular = _solve(matrix, b, n)
    if particular is None:
        return None
    rank = _rank(matrix, n)
    subsets = _subsets(n, rank)
    if subsets is None:
        return particular
    best = None
    for subset in subsets:
        sub = [[row[c] for c in subset] for row in matrix]
        if _rank([list(col) for col in zip(*sub)], len(matrix)) < len(subset):
            continue  # not independent: its solutions are not unique
        a = _solve(sub, b, len(subset))
        if a is None:
            continue
        v = [Fraction(0)] * n
        for c, x in zip(subset, a):
            v[c] = x
        if best is None or _simplicity(v) < _simplicity(best):
            best = v
    return best if best is not None else particular


def missing_dimensions(matrix, b, dims, n):
    """The fewest base dimensions that, left out, make b reachable."""
    for k in range(1, len(dims) + 1):
        for dropped in itertools.combinations(range(len(dims)), k):
            keep = [i for i in range(len(dims)) if i not in dropped]
            if _solve([matrix[i] for i in keep], [b[i] for i in keep], n) is not None:
                return [dims[i] for i in dropped]
    return list(dims)
