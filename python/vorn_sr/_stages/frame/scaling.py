"""Data of any magnitude: the search's arithmetic keeps its values below
1e15 and its errors relative to mean(y**2), so a target near 1e30 or
features near 1e20 would leave it nothing but constants. Columns and the
target far from 1 are scaled by powers of two (exact in binary floating
point) for the stages, and every formula found is written back over the
user's columns with the scales taken into its constants.

Columns already within a range the search handles are left alone, so that
sin(x) stays sin(x) rather than sin(C*x); columns of a similar magnitude
share one scale, so that x0 + x1 stays a plain sum.
"""

from __future__ import annotations

import dataclasses
import math
import sys

import numpy as np

import vorn_sr._core as _core
from vorn_sr._stages.algebra import rewriting
from vorn_sr._stages.algebra.evaluation import mean_square, values_at

# A feature with max |x| within 2**±_FEATURE_BAND keeps its values: its
# cube stays clear of the search's 1e15 limit.
_FEATURE_BAND = 16
# The target's own band is wider: a scale of y only costs a constant factor.
_TARGET_BAND = 40
# The exponent of the smallest normal double.
_SMALLEST_EXPONENT = sys.float_info.min_exp - 1
# Features whose magnitudes differ by at most this many powers of two share
# one scale.
_SHARED = 4


def _exponent(values):
    """floor(log2(max |v|)), or None for a column of zeros; at least the
    smallest normal double's, so that 2**-exponent is a double too (a
    column of subnormal values is scaled up as far as that allows)."""
    top = float(np.max(np.abs(values))) if values.size else 0.0
    return None if top == 0.0 else max(math.frexp(top)[1] - 1, _SMALLEST_EXPONENT)


def _feature_exponents(X):
    tops = [_exponent(X[:, j]) for j in range(X.shape[1])]
    out = [0] * len(tops)
    far = sorted((e, j) for j, e in enumerate(tops) if e is not None and abs(e) > _FEATURE_BAND)
    group = []
    for e, j in far + [(None, None)]:
        if group and (e is None or e - group[-1][0] > _SHARED):
            shared = round(sum(g for g, _ in group) / len(group))
            for _, i in group:
                out[i] = shared
            group = []
        if e is not None:
            group.append((e, j))
    return out


@dataclasses.dataclass(frozen=True)
class Scaling:
    """x'_j = x_j * 2**-x_exponents[j] and y' = y * 2**-y_exponent."""

    x_exponents: tuple
    y_exponent: int

    @classmethod
    def of(cls, X, y):
        """The scaling the data need, or None when they need none."""
        xs = tuple(_feature_exponents(X))
        top = _exponent(y)
        ye = top if top is not None and abs(top) > _TARGET_BAND else 0
        if not any(xs) and ye == 0:
            return None
        return cls(xs, ye)

    def scaled(self, problem):
        """The problem over the scaled columns and target: names, units
        and everything else as they were (pure numbers keep a formula's
        dimensions)."""
        X = np.ldexp(problem.X, -np.asarray(self.x_exponents, dtype=np.int64)[None, :])
        y = np.ldexp(problem.y, -self.y_exponent)
        return dataclasses.replace(problem, X=np.ascontiguousarray(X), y=np.ascontiguousarray(y))

    def restored(self, result, X):
        """The result, found on the scaled data, over the user's columns X
        (a sample of them): its constants take the scales. The error is in
        the user's units (the largest double where it overflows)."""
        tokens = result._postfix()
        x_scales = [math.ldexp(1.0, -k) for k in self.x_exponents]
        y_scale = math.ldexp(1.0, self.y_exponent)
        want = np.ldexp(_values(tokens, np.ldexp(X, -np.asarray(self.x_exponents)[None, :])), self.y_exponent)
        written = rewriting.rescaled(tokens, x_scales, y_scale)
        if not (_finite_constants(written) and _agrees(_values(written, X), want)):
            # Scales pulled through to where the values overflow: read each
            # column and the target at the search's scale instead.
            written = _read_scaled(tokens, x_scales, y_scale)
        try:
            error = min(math.ldexp(result.error, 2 * self.y_exponent), sys.float_info.max)
        except OverflowError:
            error = sys.float_info.max
        return _core._result_from_postfix(written, error)


def _values(tokens, X):
    return np.frombuffer(_core._predict(_core._result_from_postfix(tokens, 0.0), np.ascontiguousarray(X)),
                         dtype=np.float64)


def _finite_constants(tokens):
    """Whether every constant of the tokens is finite (a scale taken into a
    constant may overflow it)."""
    return all(math.isfinite(t[1]) and math.isfinite(t[2]) for t in tokens if t[0] == "param")


def _agrees(got, want, tolerance=1e-9):
    both = np.isfinite(want)
    if not np.array_equal(np.isfinite(got), both):
        return False
    scale = float(np.max(np.abs(want[both]))) if np.any(both) else 0.0
    return bool(np.all(np.abs(got[both] - want[both]) <= tolerance * scale))


def _read_scaled(tokens, x_scales, y_scale):
    out = []
    for token in tokens:
        out.append(token)
        if token[0] == "var" and x_scales[token[1]] != 1.0:
            out += [("param", x_scales[token[1]], 0.0), ("op", "Times", 2)]
    if y_scale != 1.0:
        out += [("param", y_scale, 0.0), ("op", "Times", 2)]
    return out


def simplest(result, problem):
    """The result with constant subformulas folded into one constant and
    unit factors dropped, its error taken again on the problem's rows; the
    same object when nothing changes."""
    tokens = list(result._postfix())
    simpler = rewriting.without_unit_factors(rewriting.folded(tokens))
    if simpler == tokens:
        return result
    error = mean_square(values_at(simpler, problem.X), problem.y, problem.weights)
    if math.isnan(error) or not error <= sys.float_info.max:
        return result
    return _core._result_from_postfix(simpler, error)
