"""The line with its coefficients shrunk by a ridge penalty that a
cross-validation chooses (scikit-learn's RidgeCV): where columns are nearly
collinear, least squares trades large opposite coefficients for a little
training error, and the shrunk line predicts new rows better. It is an
ordinary formula, c0 + c1*x1 + ... + cn*xn, of the line's complexity."""

from __future__ import annotations

import warnings

import numpy as np

from vorn_sr._stages.algebra import operators
from vorn_sr._stages.algebra.sums import fitted_sum_tokens

# Penalties from next to nothing (the least-squares line) to one that
# leaves little but the mean, relative to the standardised columns' scale.
_ALPHAS = np.logspace(-4, 4, 17)


def ridge_tokens(problem):
    """The ridge line's postfix tokens fitted on the problem's rows, or None
    where it would be the least-squares line's twin or cannot be fitted:
    fewer than two columns, its operators not allowed, too few rows."""
    if problem.dimensions is not None or not operators.allowed(problem.engine, ("Plus", "Times")):
        return None
    X, y = problem.X, problem.y
    columns = [j for j in range(X.shape[1]) if np.ptp(X[:, j]) > 0]
    if len(columns) < 2 or len(columns) + 2 > len(y):
        return None
    from sklearn.linear_model import RidgeCV

    A = X[:, columns]
    center, scale = A.mean(axis=0), A.std(axis=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            ridge = RidgeCV(alphas=_ALPHAS).fit((A - center) / scale, y, sample_weight=problem.weights)
        except (ValueError, FloatingPointError, np.linalg.LinAlgError):
            return None
    slopes = ridge.coef_ / scale
    coef = np.concatenate([[float(ridge.intercept_) - float(slopes @ center)], slopes])
    if not np.all(np.isfinite(coef)):
        return None
    return fitted_sum_tokens([[("var", j)] for j in columns], coef)
