"""Sums of a few short terms, each with its own coefficient, found by sparse
regression over a dictionary of terms: 1.5*exp(x) + 0.7*sin(y),
sin(x) + sin(x + x**2), log(x + 1.4) + sqrt(x + 0.3). Every term lies
within a few tokens, the sum does not: a search by levels reaches it late
or never, while a least-squares fit over the dictionary's columns finds the
few that hold y exactly.

The dictionary follows one rule, the same for every column and every pair
of columns:

- one column x: its powers up to the sixth; each operator of _OUTER (sin,
  cos, exp, log, sqrt, arctan, 1/u, tan) applied to x, x**2, x**3, -x and
  -x**2; each operator of _SHIFTED applied to x + c, c*x, x**2 + c and
  c*x**2; and the products of two factors, the factors being x, x**2,
  sin(c*x) and cos(c*x) for c on the grid's positive half, and exp(c*x)
  for c = -1 and 1;
- two columns x and y: the monomials x**a * y**b up to the fourth power in
  each, each operator of _OUTER applied to x*y, and the products of a
  factor of each.

A constant c inside a term starts from a small grid of simple values
(_GRID, _FACTOR_WAVES); where a sum with such terms comes close, the inner
constants are refitted by variable projection, so that the grid's value
moves to the law's. The coefficients of the terms and the sum's constant
are fitted by least squares.
"""

from __future__ import annotations

import itertools
import math
import time
from fractions import Fraction

import numpy as np

from vorn_sr._stages.algebra.evaluation import constant_positions, mean_square, values_at
from vorn_sr._stages.algebra.monomials import monomial_tokens
from vorn_sr._stages.algebra.sums import simplest_sum_tokens
from vorn_sr._stages.looks.sparse import grown_supports, pruned, simple_fraction
from vorn_sr._stages.selection import exactness
from vorn_sr._stages.selection.refit import fitted

# Most terms besides the constant, and supports kept per size.
_MOST_TERMS = 4
_BEAM = 8
# At most this many columns get a dictionary: more would make it too large
# for 20 rows to tell apart, and take the rational relation's time.
_MOST_COLUMNS = 2
# A least-squares fit leaving this share of sum(y**2) is exact; one within
# _NEAR of it is worth refitting its constants inside the terms.
_EXACT = exactness.SCREENING_SHARE
_NEAR = 1e-3
_LARGEST = 1e150
# Values a constant inside a term starts from; the refit moves them.
_GRID = (-2.0, -1.0, -0.5, 0.5, 1.0, 1.5, 2.0)
# The unary operators a term applies, and those also applied to a shifted
# or scaled inner form (Tan and ArcTan of c*x add little over the others).
_OUTER = ("Sin", "Cos", "Exp", "Log", "Sqrt", "ArcTan", "Inv", "Tan")
_SHIFTED = ("Sin", "Cos", "Exp", "Log", "Sqrt", "Inv")
# Powers of one column, and of each column in a monomial of two.
_MOST_POWER = 6
_MOST_PAIR_POWER = 4
# The factors of products: the column, its square, and waves and
# exponentials of c times it, c starting from these values: for waves the
# grid's positive half (a negative scale only flips a sign).
_WAVE_SCALES = tuple(c for c in _GRID if c > 0)
_FACTOR_WAVES = {"Sin": _WAVE_SCALES, "Cos": _WAVE_SCALES, "Exp": (-1.0, 1.0)}


def _op(name, arity=1):
    return ("op", name, arity)


def _p(value):
    return ("param", float(value), 0.0)


def _var(j):
    return [("var", j)]


def _power(j, k):
    """Tokens of x_j**k, k >= 1."""
    return [("var", j) if t[0] == "var" else t for t in monomial_tokens([Fraction(k)])]


def _inner_forms(j):
    """The inner forms of column j: its first three powers and the negatives
    of the first two."""
    x = _var(j)
    return [x, _power(j, 2), _power(j, 3), x + [_op("Neg")], _power(j, 2) + [_op("Neg")]]


def _column_terms(j):
    """The terms of one column: its powers; each operator of _OUTER applied
    to each inner form; each operator of _SHIFTED applied to x + c, c*x,
    x**2 + c and c*x**2 for c on the grid; and products of two factors."""
    x = _var(j)
    terms = [_power(j, k) for k in range(1, _MOST_POWER + 1)]
    terms += [u + [_op(f)] for u in _inner_forms(j) for f in _OUTER]
    for u, f, c in itertools.product((x, _power(j, 2)), _SHIFTED, _GRID):
        terms.append(u + [_p(c), _op("Plus", 2), _op(f)])
        terms.append(u + [_p(c), _op("Times", 2), _op(f)])
    terms += [a + b + [_op("Times", 2)] for a, b in itertools.combinations(_factors(j), 2)]
    return terms


def _factors(j):
    x = _var(j)
    # The scale is a constant even where it starts at 1, so that the refit
    # can move it: sin(1.5*x)*cos(0.5*y) from sin(x)*cos(y).
    waves = [x + [_p(c), _op("Times", 2), _op(f)] for f, scales in _FACTOR_WAVES.items() for c in scales]
    return [x, _power(j, 2), *waves]


def _pair_terms(i, j):
    """The terms of two columns: monomials x**a * y**b, each operator of
    _OUTER applied to x*y, and products of a factor of each."""
    product = _var(i) + _var(j) + [_op("Times", 2)]
    terms = [_power(i, a) + _power(j, b) + [_op("Times", 2)]
             for a, b in itertools.product(range(1, _MOST_PAIR_POWER + 1), repeat=2)]
    terms += [product + [_op(f)] for f in _OUTER]
    terms += [a + b + [_op("Times", 2)] for a, b in itertools.product(_factors(i), _factors(j))]
    return terms


def dictionary(X):
    """(token lists, values matrix) of the terms that are finite on every row
    of X and not constant."""
    n = X.shape[1]
    candidates = [t for j in range(n) for t in _column_terms(j)]
    candidates += [t for i, j in itertools.combinations(range(n), 2) for t in _pair_terms(i, j)]
    kept, columns, seen = [], [], set()
    for tokens in candidates:
        values = values_at(tokens, X)
        # A column whose squares overflow cannot enter a least-squares fit.
        if values is None or not np.all(np.abs(values) <= _LARGEST) or np.ptp(values) == 0:
            continue
        # Every fit has the constant, and sin(-x) is -sin(x): one column up
        # to an offset and a sign (log(2*x) is log(x) + log(2)).
        centred = values - np.mean(values)
        top = float(np.max(np.abs(centred)))
        if not (math.isfinite(top) and top > 0.0):
            continue
        unit = centred / top
        unit = unit / np.linalg.norm(unit)
        lead = np.flatnonzero(np.round(unit, 12))
        if len(lead) == 0:
            continue
        key = tuple(np.round(unit * np.sign(unit[lead[0]]), 10))
        if key in seen:
            continue
        seen.add(key)
        kept.append(tokens)
        columns.append(values)
    return kept, (np.column_stack(columns) if columns else np.zeros((X.shape[0], 0)))


def _left(basis, y):
    """The share of y @ y that the least-squares fit over the basis leaves."""
    Q, _ = np.linalg.qr(basis)
    residual = y - Q @ (Q.T @ y)
    total = float(y @ y)
    # A target of zeros: every basis fits it and leaves nothing.
    return float(residual @ residual) / total if total > 0.0 else 0.0


def _best_pairs(Dc, yc, count):
    """The `count` pairs of columns (both centred on the constant) whose
    fit leaves least, ranked through the normal equations of every pair at
    once; exact shares are computed by the caller."""
    M = Dc.T @ Dc
    v = Dc.T @ yc
    diag = np.diag(M)
    det = np.outer(diag, diag) - M**2
    explained = (diag[None, :] * v[:, None] ** 2 - 2 * M * np.outer(v, v) + diag[:, None] * v[None, :] ** 2)
    with np.errstate(all="ignore"):
        left = np.where(det > 1e-12 * np.outer(diag, diag), float(yc @ yc) - explained / det, np.inf)
    left[np.tril_indices_from(left)] = np.inf
    flat = np.argsort(left, axis=None)[:count]
    return [tuple(int(k) for k in np.unravel_index(f, left.shape)) for f in flat if np.isfinite(left.flat[f])]


def _supports(D, y, ones, deadline, rows_left_over):
    """Supports (column index tuples; the constant column `ones` is in every
    fit) each with the share of y @ y its least-squares fit leaves, exact
    ones first, then by size and share. Single columns and every pair are
    tried, larger supports grown from the best ones by a beam."""
    n_rows = D.shape[0]
    norms = np.linalg.norm(D, axis=0)
    Dn = D / np.where(norms > 0, norms, 1.0)
    unit = ones / np.linalg.norm(ones)
    Dc = Dn - np.outer(unit, unit @ Dn)
    yc = y - unit * (unit @ y)
    found = [(_left(np.column_stack([ones, Dn[:, j]]), y), (j,)) for j in range(D.shape[1])]
    if 3 + rows_left_over <= n_rows:
        pairs = _best_pairs(Dc, yc, 4 * _BEAM)
        found += [(_left(np.column_stack([ones, Dn[:, list(p)]]), y), p) for p in pairs]
    beam = [key for _, key in sorted(f for f in found if len(f[1]) == 2)[:_BEAM]]
    seen = set(beam)
    for size in range(3, _MOST_TERMS + 1):
        if size + 1 + rows_left_over > n_rows or time.perf_counter() > deadline or not beam:
            break
        if min(share for share, _ in found) <= _EXACT:
            break
        grown = [
            (_left(np.column_stack([ones, Dn[:, list(key)]]), y), key)
            for _, key in grown_supports(Dn, y, beam, seen, _BEAM, fixed=ones)
        ]
        grown.sort()
        found += grown[:_BEAM]
        beam = [key for _, key in grown[:_BEAM]]
    # Exact supports, fewest terms first; then the closest fits, whose
    # constants inside the terms a refit may still move onto the law.
    return sorted(found, key=lambda f: (0, len(f[1]), f[0]) if f[0] <= _EXACT else (1, f[0], len(f[1])))


def _pruned(D, y, ones, support):
    """An exact support without the terms it stays exact without."""
    return tuple(pruned(support, lambda trial: _left(np.column_stack([ones, D[:, trial]]), y) <= _EXACT))


def _snap(c):
    """c made a whole number or a half where it lies within rounding of one."""
    simple = simple_fraction(c, (1, 2), floor=1.0)
    return c if simple is None else float(simple)


def sum_law(X, y, weights=None, seconds=None):
    """The sum of terms of y that holds at rounding, as postfix tokens, or
    None."""
    rows_left_over = exactness.ROWS_LEFT_OVER
    if not np.any(y):
        # A target of zeros is the constant 0, not a sum of terms times 0.
        return [("param", 0.0, 0.0)] if len(y) >= 1 + rows_left_over else None
    if X.shape[1] > _MOST_COLUMNS or X.shape[0] < 3 + rows_left_over:
        return None
    deadline = math.inf if seconds is None else time.perf_counter() + seconds
    # As strict as the linear fits: with inner constants fitted, a sum of
    # five smooth terms can come within 1e-22 of a wave it is not.
    mean_square_y = float(np.mean(y * y if weights is None else weights * y * y))
    screened = _EXACT * mean_square_y
    terms, D = dictionary(X)
    if D.shape[1] == 0:
        return None
    root = None if weights is None else np.sqrt(weights)
    target = y if root is None else y * root
    W = D if root is None else D * root[:, None]
    ones = np.ones(len(y)) if root is None else root
    for share, support in _supports(W, target, ones, deadline, rows_left_over)[: 4 * _BEAM]:
        if share > _NEAR or time.perf_counter() > deadline:
            break
        if share <= _EXACT:
            support = _pruned(W, target, ones, support)
        basis = np.column_stack([np.ones(len(y)), D[:, list(support)]])
        coef, *_ = np.linalg.lstsq(basis if root is None else basis * root[:, None], target, rcond=None)
        chosen = [terms[j] for j in support]
        if share > _EXACT:
            # Close: the constants inside the terms move, the coefficients
            # follow by least squares; then the terms the law holds without
            # go.
            chosen, coef = _projected(chosen, X, target, root, deadline)
            chosen, coef = _without_idle_terms(chosen, coef, X, target, root)
        for snap in (_snap, lambda c: c):
            kept = [(t, snap(float(c))) for t, c in zip(chosen, coef[1:])]
            # A term whose coefficient snaps to zero is not in the law.
            kept = [(t, c) for t, c in kept if c != 0.0] or kept
            tokens = simplest_sum_tokens([t for t, _ in kept], [c for _, c in kept], snap(float(coef[0])))
            error = mean_square(values_at(tokens, X), y, weights)
            if not error <= screened and snap is _snap:
                # The constants left free (inside the terms) settle to the
                # snapped ones' last bit.
                tokens, error = fitted(tokens, X, y, weights)
            if (error <= screened and exactness.at_rounding(tokens, error, X, y, weights)
                    and len(constant_positions(tokens)) + rows_left_over <= len(y)):
                return tokens
    return None


def _without_idle_terms(terms, coef, X, target, root):
    """Terms (and coefficients) with those dropped whose loss leaves the
    least-squares fit of the others exact."""

    def exact_without(kept):
        B = _basis([terms[k] for k in kept], X, root)
        if B is None:
            return False
        fit, *_ = np.linalg.lstsq(B, target, rcond=None)
        left = target - B @ fit
        return float(left @ left) <= _EXACT * float(target @ target)

    kept = pruned(range(len(terms)), exact_without, order=lambda support: support[::-1])
    if len(kept) == len(terms):
        return terms, coef
    rest = [terms[k] for k in kept]
    fit, *_ = np.linalg.lstsq(_basis(rest, X, root), target, rcond=None)
    return rest, fit


def _basis(terms, X, root):
    columns = [np.ones(X.shape[0])] + [values_at(t, X) for t in terms]
    if any(c is None for c in columns):
        return None
    B = np.column_stack(columns)
    return B if root is None else B * root[:, None]


class _OutOfTime(Exception):
    """The look's deadline passed during a refit."""


def _projected(terms, X, target, root, deadline=math.inf):
    """(the terms with their inner constants refitted, the coefficients of
    the constant and the terms): variable projection, where each step of
    Levenberg–Marquardt over the inner constants alone solves for the
    coefficients by least squares, which a handful of inner constants
    converge under from a grid value where a joint fit of everything may
    not. Past the deadline the constants stay where they started: one
    refit can take longer than the whole look's share, and the rational
    look after it needs what is left."""
    from scipy.optimize import least_squares

    slots = [(k, i) for k, t in enumerate(terms) for i, token in enumerate(t) if token[0] == "param"]

    def placed(values):
        out = [list(t) for t in terms]
        for (k, i), v in zip(slots, values):
            out[k][i] = _p(v)
        return out

    def residual(values):
        if time.perf_counter() > deadline:
            raise _OutOfTime
        B = _basis(placed(values), X, root)
        if B is None or not np.all(np.isfinite(B)):
            return np.full(len(target), 1e100)
        coef, *_ = np.linalg.lstsq(B, target, rcond=None)
        return target - B @ coef

    start = np.array([terms[k][i][1] for k, i in slots], dtype=np.float64)
    if len(start):
        try:
            start = least_squares(residual, start, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                                  max_nfev=100 * (len(start) + 1)).x
        except (ValueError, FloatingPointError, _OutOfTime):
            pass
    final = placed(start)
    B = _basis(final, X, root)
    if B is None or not np.all(np.isfinite(B)):
        return terms, np.zeros(len(terms) + 1)
    coef, *_ = np.linalg.lstsq(B, target, rcond=None)
    return final, coef
