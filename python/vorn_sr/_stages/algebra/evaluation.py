"""A formula's values on rows, its error, and the Pareto filter of results.

A formula here is its postfix token list, as ``_core._result_from_postfix``
takes it; its constants are the ("param", re, im) tokens.
"""

from __future__ import annotations

import math

import numpy as np

import vorn_sr._core as _core
from vorn_sr._stages.algebra.real_values import real_values


def constant_positions(tokens):
    return [i for i, token in enumerate(tokens) if token[0] == "param"]


def with_constants(tokens, positions, values):
    tokens = list(tokens)
    for position, value in zip(positions, values):
        tokens[position] = ("param", float(value), tokens[position][2])
    return tokens


# Rows evaluated at a time: the engine copies the rows it evaluates, so a
# formula over millions of rows goes through them a block at a time.
_BLOCK = 1 << 16


def values_at(tokens, X):
    """The formula's real values at the rows of X (NaN where undefined), or
    None when a constant is not a finite number."""
    try:
        draft = _core._result_from_postfix(tokens, 0.0)
    except ValueError:
        return None
    return predicted(draft, X)


def predicted(result, X):
    """The result's real values at the rows of X (NaN where undefined)."""
    n_rows = X.shape[0]
    if n_rows <= _BLOCK:
        return np.frombuffer(_core._predict(result, X), dtype=np.float64)
    out = np.empty(n_rows)
    for start in range(0, n_rows, _BLOCK):
        stop = min(start + _BLOCK, n_rows)
        out[start:stop] = np.frombuffer(_core._predict(result, X[start:stop]), dtype=np.float64)
    return out


def real_on(result, X):
    """Whether every value the result computes on every row of X is real
    (as ``_core._real_on``), a block of rows at a time."""
    return all(_core._real_on(result, X[start:start + _BLOCK]) for start in range(0, max(X.shape[0], 1), _BLOCK))


def real_predicted(result, X):
    """The values at the rows of X of a formula real on its data: NaN where
    it has no real value, and where the complex evaluation meets an
    infinity on the way to a finite value (C / (1/x) at x = 0), the value
    of real arithmetic, as the exported NumPy form gives it."""
    values = np.require(predicted(result, X), requirements="W")
    values[~real_rows(result, X)] = np.nan
    gaps = np.flatnonzero(~np.isfinite(values))
    if len(gaps):
        real = real_values(list(result._postfix()), X[gaps])
        if real is not None:
            values[gaps] = np.where(np.isfinite(real), real, np.nan)
    return values


def real_rows(result, X):
    """Which rows of X the result computes a real value on, as a mask, a
    block of rows at a time."""
    return np.concatenate(
        [np.frombuffer(_core._real_rows(result, X[start:start + _BLOCK]), dtype=np.bool_) != 0
         for start in range(0, max(X.shape[0], 1), _BLOCK)]
    )


def mean_square(values, y, weights=None):
    """The (weighted) mean squared error, NaN when a value is not finite."""
    if values is None or not np.all(np.isfinite(values)):
        return math.nan
    squares = (values - y) ** 2
    error = float(np.mean(squares if weights is None else weights * squares))
    return error if math.isfinite(error) else math.nan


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
