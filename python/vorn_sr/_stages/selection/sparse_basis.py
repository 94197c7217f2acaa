"""A sparse linear model over a generic basis of terms, for data without a
short law: the columns, their squares, reciprocals, logarithms and square
roots where those are defined on and near the data, the pairwise products of the
columns, and the short formulas found that the caller trusts. The lasso path with
its penalty chosen by cross-validation (scikit-learn's LassoLarsCV) picks
the terms and their (shrunk) coefficients, and the model is an ordinary
formula c0 + c1*t1 + ... + ck*tk whose complexity counts every token of
it.
"""

from __future__ import annotations

import itertools
import warnings

import numpy as np

from vorn_sr._stages.algebra import operators
from vorn_sr._stages.algebra.evaluation import values_at
from vorn_sr._stages.algebra.sums import fitted_sum_tokens
from vorn_sr._stages.selection import pole_check

# Pairwise products over at most this many columns (45 products for ten).
_MOST_PRODUCT_COLUMNS = 10
# Found formulas that join the basis, the most accurate first.
_MOST_FOUND_TERMS = 8
_LONGEST_FOUND_TERM = 12
# Terms whose values reach beyond this would overflow in the fit.
_LARGEST = 1e150
_FOLDS = 5
# The share of a column's range it is widened by on each side before a
# reciprocal, logarithm or root of it may enter.
_MARGIN = 0.25
# The least ratio of a column's largest value to its smallest for it to be
# a magnitude rather than a coordinate: two decades (a temperature in
# degrees Celsius from 20 to 360 spans one, and its zero is no pole).
_DECADES = 100.0


def _op(name, arity=1):
    return ("op", name, arity)


def basis(problem, found=()):
    """(token lists, values matrix) of the generic terms over the problem's
    columns that its operators allow and that are finite and not constant
    on its rows, then the found formulas'."""
    X, engine = problem.X, problem.engine
    candidates = []
    for j in range(X.shape[1]):
        column = X[:, j]
        x = [("var", j)]
        candidates.append((x, ()))
        candidates.append((x + [_op("Square")], ("Square",)))
        # A reciprocal, logarithm or root only of a column that keeps its
        # sign on its range widened by a quarter on each side: a new row a
        # little beyond the data must not meet the pole, or a value the
        # model has never seen near one. A column of one sign spanning
        # decades is a magnitude, widened on the logarithmic scale, where it
        # keeps its sign.
        low, high = float(column.min()), float(column.max())
        margin = _MARGIN * (high - low)
        positive = low - margin > 0.0 or (low > 0.0 and high >= _DECADES * low)
        negative = high + margin < 0.0 or (high < 0.0 and low <= _DECADES * high)
        if positive or negative:
            candidates.append((x + [_op("Inv")], ("Inv",)))
        if positive:
            candidates.append((x + [_op("Log")], ("Log",)))
            candidates.append((x + [_op("Sqrt")], ("Sqrt",)))
    if X.shape[1] <= _MOST_PRODUCT_COLUMNS:
        for i, j in itertools.combinations(range(X.shape[1]), 2):
            candidates.append(([("var", i), ("var", j), _op("Times", 2)], ("Times",)))
    # The short formulas the searches found: a long one is a model of its
    # own, not a term; and one with a pole in the data's box, or just
    # beyond it (widened by a quarter, as for the choice's tame check),
    # would put it into the model too.
    # Nor one that swings far beyond its values on the rows in the gaps
    # between them: chosen among many for the rows it threads, it would
    # bring that luck into the model.
    box = pole_check.box_sample(X, _MARGIN) if found else None
    inner_box = pole_check.box_sample(X) if found else None
    short = [
        r for r in found
        if len(r._postfix()) <= _LONGEST_FOUND_TERM and pole_check.finite_on_box(r, box, problem.y)
        and pole_check.smooth_inside(r, X, inner_box)
    ]
    for result in sorted(short, key=lambda r: r.error)[:_MOST_FOUND_TERMS]:
        candidates.append((list(result._postfix()), ()))
    terms, columns, seen = [], [], set()
    for tokens, needs in candidates:
        if not operators.allowed(engine, needs):
            continue
        values = values_at(tokens, X)
        if values is None or not np.all(np.abs(values) <= _LARGEST) or np.ptp(values) == 0.0:
            continue
        key = tuple(np.round((values - values.mean()) / np.ptp(values), 10))
        if key in seen:
            continue
        seen.add(key)
        terms.append(tokens)
        columns.append(values)
    return terms, (np.column_stack(columns) if columns else np.zeros((X.shape[0], 0)))


def sparse_tokens(problem, found=()):
    """The sparse model's postfix tokens fitted on the problem's rows, or
    None when the sums' operators are not allowed, the basis is empty, the
    rows are too few or the lasso keeps no term. Its coefficients are the
    lasso's, shrunk as the cross-validated penalty wants them."""
    if not operators.allowed(problem.engine, ("Plus", "Times")):
        return None
    terms, D = basis(problem, found)
    n_rows = len(problem.y)
    if D.shape[1] == 0 or n_rows < 2 * _FOLDS:
        return None
    with warnings.catch_warnings():
        # The path stops early on collinear columns; that is its answer.
        warnings.simplefilter("ignore")
        try:
            slopes_std, intercept, center, scale = _lasso(D, problem.y, problem.weights)
        except (ValueError, FloatingPointError, np.linalg.LinAlgError):
            return None
    support = np.flatnonzero(slopes_std)
    if len(support) == 0 or len(support) + 2 > n_rows:
        return None
    slopes = slopes_std[support] / scale[support]
    intercept = intercept - float(slopes @ center[support])
    coef = np.concatenate([[intercept], slopes])
    if not np.all(np.isfinite(coef)):
        return None
    return fitted_sum_tokens([terms[k] for k in support], coef)


def _lasso(D, y, weights):
    """(coefficients over the standardised columns, intercept, the columns'
    centres, their scales) of the lasso path's cross-validated choice. With
    weights, each row counts as often as its weight says (a repeated row is
    one row of weight two): the columns and y are centred on their weighted
    means and every row scaled by the root of its weight, which is weighted
    least squares under the same penalty."""
    from sklearn.linear_model import LassoLarsCV

    if weights is None:
        center, scale = D.mean(axis=0), D.std(axis=0)
        lasso = LassoLarsCV(cv=_FOLDS, max_iter=200).fit((D - center) / scale, y)
        return lasso.coef_, float(lasso.intercept_), center, scale
    w = weights / weights.mean()
    center = w @ D / w.sum()
    scale = np.sqrt(w @ (D - center) ** 2 / w.sum())
    scale[scale == 0.0] = 1.0
    y_mean = float(w @ y / w.sum())
    root = np.sqrt(w)
    lasso = LassoLarsCV(cv=_FOLDS, max_iter=200, fit_intercept=False)
    lasso.fit((D - center) / scale * root[:, None], (y - y_mean) * root)
    return lasso.coef_, y_mean, center, scale
