"""Sums of a few short terms, each with its own coefficient, found by sparse
regression over a dictionary of terms: 1.5*exp(x) + 0.7*sin(y),
sin(x) + sin(x + x**2), log(x + 1.4) + sqrt(x + 0.3). Every term lies
within a few tokens, the sum does not: a search by levels reaches it late
or never, while a least-squares fit over the dictionary's columns finds the
few that hold y exactly.

The dictionary holds, per column, the operators applied to short powers of
it, products of two such terms, and terms with a constant inside taken at a
small grid of values; where a sum with those comes close, its inner
constants are refitted by variable projection, so that the grid's value
moves to the law's.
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
# Values a constant inside a term starts from.
_GRID = (-2.0, -1.0, -0.5, 0.5, 1.0, 1.5, 2.0)

_V = ("var", 0)


def _op(name, arity=1):
    return ("op", name, arity)


def _p(value):
    return ("param", float(value), 0.0)


# Inner forms of a column x (tokens over the column as variable 0).
_INNER = {
    "x": [_V],
    "x2": [_V, _op("Square")],
    "x3": [_V, _op("Cube")],
    "-x": [_V, _op("Neg")],
    "-x2": [_V, _op("Square"), _op("Neg")],
}
_OUTER = ("Sin", "Cos", "Exp", "Log", "Sqrt", "ArcTan", "Inv", "Tan")
# Inner forms with a constant: f(x + c) and f(c*x).
_SHIFTED = ("Sin", "Cos", "Exp", "Log", "Sqrt", "Inv")


def _unary_terms():
    """(name, tokens over variable 0, inner constant or None) per term."""
    terms = [("x", [_V], None), ("x2", [_V, _op("Square")], None), ("x3", [_V, _op("Cube")], None)]
    for (inner_name, inner), outer in itertools.product(_INNER.items(), _OUTER):
        terms.append((f"{outer}({inner_name})", inner + [_op(outer)], None))
    # x + x**2 inside: sin(x + x**2) and its kind.
    for outer in ("Sin", "Cos", "Exp"):
        terms.append((f"{outer}(x+x2)", [_V, _V, _op("Square"), _op("Plus", 2), _op(outer)], None))
    for outer, c in itertools.product(_SHIFTED, _GRID):
        terms.append((f"{outer}(x+{c})", [_V, _p(c), _op("Plus", 2), _op(outer)], c))
        terms.append((f"{outer}({c}x)", [_V, _p(c), _op("Times", 2), _op(outer)], c))
    for outer, c in itertools.product(("Log", "Sqrt", "Inv"), _GRID):
        terms.append((f"{outer}(x2+{c})", [_V, _op("Square"), _p(c), _op("Plus", 2), _op(outer)], c))
    # Higher powers, for sparse polynomials past what the full fit of every
    # monomial can hold.
    for k in range(4, 7):
        terms.append((f"x{k}", _power(k), None))
    return terms


def _power(k):
    """Tokens of x**k, k >= 1, over variable 0."""
    return monomial_tokens([Fraction(k)])


_UNARY = _unary_terms()
# The terms of one column that enter products with another's.
_FACTORS = ("x", "x2", "Sin(x)", "Cos(x)", "Exp(x)", "Exp(-x)")


_PRODUCT_SHIFTS = (-2.0, -1.0, 0.0, 1.0, 2.0)
# Frequencies a wave starts from; the refit moves them.
_FREQUENCIES = (0.5, 1.0, 1.5, 2.0, math.pi, 2 * math.pi)


def _wave(j, wave, frequency):
    inner = [("var", j)] if frequency == 1.0 else [("var", j), _p(frequency), _op("Times", 2)]
    return inner + [_op(wave)]


def _shifted(j, c):
    return [("var", j)] if c == 0.0 else [("var", j), _p(c), _op("Plus", 2)]


def _on(tokens, j):
    """The tokens of a term over column j."""
    return [("var", j) if t[0] == "var" else t for t in tokens]


def _values(tokens, X):
    return values_at(tokens, X)


def dictionary(X):
    """(token lists, values matrix) of the terms that are finite on every row
    of X and not constant."""
    n = X.shape[1]
    candidates = []
    for j in range(n):
        candidates += [_on(tokens, j) for _, tokens, _ in _UNARY]
    factor_tokens = {name: tokens for name, tokens, _ in _UNARY if name in _FACTORS}
    for i, j in itertools.combinations(range(n), 2):
        for a, b in itertools.product(_FACTORS, repeat=2):
            candidates.append(_on(factor_tokens[a], i) + _on(factor_tokens[b], j) + [_op("Times", 2)])
    for j in range(n):
        for a, b in itertools.combinations(_FACTORS, 2):
            candidates.append(_on(factor_tokens[a], j) + _on(factor_tokens[b], j) + [_op("Times", 2)])
    # A wave over the product of two shifted columns: sin((x - 1)*(y + 2)).
    for i, j in itertools.combinations(range(n), 2):
        for a, b, wave in itertools.product(_PRODUCT_SHIFTS, _PRODUCT_SHIFTS, ("Sin", "Cos")):
            candidates.append(_shifted(i, a) + _shifted(j, b) + [_op("Times", 2), _op(wave)])
    # Products of waves of their own frequency, sin(1.5*x)*cos(0.5*y), and a
    # column times a wave of it, x*sin(2*pi*x).
    waves = [(w, f) for w in ("Sin", "Cos") for f in _FREQUENCIES]
    for i, j in itertools.combinations(range(n), 2):
        for (u, f), (w, g) in itertools.product(waves, repeat=2):
            candidates.append(_wave(i, u, f) + _wave(j, w, g) + [_op("Times", 2)])
    for j in range(n):
        for w, f in waves:
            candidates.append([("var", j)] + _wave(j, w, f) + [_op("Times", 2)])
    # Monomials of two columns, x**a * y**b, for sparse polynomials.
    for i, j in itertools.combinations(range(n), 2):
        for a, b in itertools.product(range(1, 5), repeat=2):
            candidates.append(_on(_power(a), i) + _on(_power(b), j) + [_op("Times", 2)])
    kept, columns, seen = [], [], set()
    for tokens in candidates:
        values = _values(tokens, X)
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
    return float(residual @ residual) / float(y @ y)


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
            chosen, coef = _projected(chosen, X, target, root)
            chosen, coef = _without_idle_terms(chosen, coef, X, target, root)
        for snap in (_snap, lambda c: c):
            tokens = simplest_sum_tokens(chosen, [snap(float(c)) for c in coef[1:]], snap(float(coef[0])))
            error = mean_square(values_at(tokens, X), y, weights)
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


def _projected(terms, X, target, root):
    """(the terms with their inner constants refitted, the coefficients of
    the constant and the terms): variable projection, where each step of
    Levenberg–Marquardt over the inner constants alone solves for the
    coefficients by least squares, which a handful of inner constants
    converge under from a grid value where a joint fit of everything may
    not."""
    from scipy.optimize import least_squares

    slots = [(k, i) for k, t in enumerate(terms) for i, token in enumerate(t) if token[0] == "param"]

    def placed(values):
        out = [list(t) for t in terms]
        for (k, i), v in zip(slots, values):
            out[k][i] = _p(v)
        return out

    def residual(values):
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
        except (ValueError, FloatingPointError):
            pass
    final = placed(start)
    B = _basis(final, X, root)
    if B is None or not np.all(np.isfinite(B)):
        return terms, np.zeros(len(terms) + 1)
    coef, *_ = np.linalg.lstsq(B, target, rcond=None)
    return final, coef
