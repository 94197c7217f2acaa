"""The least-squares line over the features, y = c0 + c1*x1 + ... + cn*xn, as
a front entry: whatever the searches found, selection can always fall back
to it, so the answer is never worse than a straight line."""

from __future__ import annotations

import math

import numpy as np

import vorn_sr._core as _core
from vorn_sr._stages.algebra import operators
from vorn_sr._stages.algebra.evaluation import mean_square, values_at
from vorn_sr._stages.algebra.sums import fitted_sum_tokens


def _consistent_columns(problem):
    """With units: the columns with y's units, and whether an intercept (a
    pure number) may join them. Without units: every column, and yes."""
    if problem.dimensions is None:
        return list(range(problem.X.shape[1])), True
    x_dims, y_dims = problem.dimensions
    columns = [i for i, dims in enumerate(x_dims) if _same(dims, y_dims)]
    return columns, not any(y_dims.values())


def _same(a, b):
    return all(a.get(k, 0) == b.get(k, 0) for k in set(a) | set(b))


def linear_floor(problem):
    """The line's SearchResult with its error on the problem's rows, or None
    when no column may enter it, its operators are not allowed, there are
    too few rows for its coefficients, or it is not finite."""
    if not operators.allowed(problem.engine, ("Plus", "Times")):
        return None
    columns, intercept = _consistent_columns(problem)
    columns = [i for i in columns if np.ptp(problem.X[:, i]) > 0]
    if not columns or not intercept or len(columns) + 2 > len(problem.y):
        # A line without an intercept is rarely what anyone wants (the
        # dimensional cases are the searches'), and one with a coefficient
        # for nearly every row is no floor.
        return None
    X, y = problem.X, problem.y
    A = np.column_stack([np.ones(len(y)), X[:, columns]])
    root = None if problem.weights is None else np.sqrt(problem.weights)
    coef, *_ = np.linalg.lstsq(A if root is None else A * root[:, None], y if root is None else y * root, rcond=None)
    if not np.all(np.isfinite(coef)):
        return None
    tokens = fitted_sum_tokens([[("var", i)] for i in columns], coef)
    error = mean_square(values_at(tokens, X), y, problem.weights)
    return None if math.isnan(error) else _core._result_from_postfix(tokens, error)
