"""Exact laws found by linear algebra before any search: a polynomial in few
columns, a power law with any exponents, a short sum of dictionary terms, or
a sparse rational function of monomials. The search over formulas needs ten
to fifty tokens for such laws; these looks find them in milliseconds or not
at all.
"""

from __future__ import annotations

import time

import numpy as np

from vorn_sr._stages.algebra.evaluation import scored
from vorn_sr._stages.algebra.monomials import monomial_values
from vorn_sr._stages.looks import rational, rational_writing
from vorn_sr._stages.looks.polynomial import horner_tokens, polynomial_terms
from vorn_sr._stages.looks.power_law import power_law_tokens
from vorn_sr._stages.looks.term_sums import sum_law
from vorn_sr._stages.selection import exactness


def exact_law(X, y, dimensions=None, seconds=None, groups=None, roots=True, weights=None):
    """The exact law of y the looks find (the polynomial, the power law, the
    sum of terms, the sparse rational relation) as a result over X, or None.
    With dimensions (x_dims, y_dims) its units are
    consistent; with `groups` (exponent vectors of dimensionless groups) their
    sines and cosines may enter as columns too (g*(sin(theta) -
    mu*cos(theta)), the law of cosines); with `roots`, y**2 is tried when y
    keeps one sign (a magnitude, a wavenumber). `seconds` bounds the look;
    `weights` weigh the rows."""
    started = time.perf_counter()
    summed = None
    if dimensions is None:
        law = _polynomial_law(X, y, weights) or _power_law(X, y, weights)
        if law is not None:
            return law
        # Half of the look's time at most: the rational law is still to come.
        tokens_found = sum_law(X, y, weights, seconds=None if seconds is None else seconds / 2)
        summed = None if tokens_found is None else scored(tokens_found, X, y, weights)
    rational = _rational_law(X, y, dimensions, _time_left(seconds, started), groups, roots, weights)
    # The shorter of the two writes of a law both find ((s + 0.5)/(s + 2) is
    # also 1 - 1.5/(s + 2)).
    found = [r for r in (rational, summed) if r is not None]
    return min(found, key=lambda r: r.complexity) if found else None


def _time_left(seconds, started):
    return None if seconds is None else max(seconds - (time.perf_counter() - started), 0.0)


def _held(result, X, y, weights):
    """The result when it is an exact law of the rows, else None: a look's
    fit at rounding may still be an approximant, which does not
    extrapolate."""
    if result is None or not exactness.holds_on(result._postfix(), result.error, X, y, weights):
        return None
    return result


def _rational_law(X, y, dimensions, seconds, groups, roots, weights):
    """exact_law's sparse rational relation alone."""
    views = [(X, dimensions, None)]
    if groups:
        values = [monomial_values(X, g) for g in groups]
        waves = np.column_stack([f(v) for v in values for f in (np.sin, np.cos)])
        views.append((np.column_stack([X, waves]), (dimensions[0] + [{}] * waves.shape[1], dimensions[1]), groups))
    powers = [1]
    if roots and (np.all(y > 0) or np.all(y < 0)):
        powers.append(2)
    attempts = [(view, power) for view in views for power in powers]
    started = time.perf_counter()
    for done, ((columns, dims, waved), power) in enumerate(attempts):
        budget = None
        if seconds is not None:
            # y over the columns themselves gets two thirds of the time, the
            # other attempts equal parts of what is left.
            left = max(seconds - (time.perf_counter() - started), 0.0)
            budget = left * (2 / 3 if done == 0 and len(attempts) > 1 else 1 / (len(attempts) - done))
        # Three factors a term where the waves join: the dictionary of all
        # dimensionless products of four would be ten times larger.
        found = rational.find(columns, y**power, _raised(dims, power), seconds=budget,
                     term_support=None if waved is None else 3, weights=weights)
        if found is None:
            continue
        for candidate in (rational_writing.snapped(found), found):
            postfix = rational_writing.tokens(candidate)
            if waved is not None:
                postfix = rational_writing.waves_rewritten(postfix, X.shape[1], waved)
            if power == 2:
                postfix = postfix + [("op", "Sqrt", 1)] + ([("op", "Neg", 1)] if y[0] < 0 else [])
            result = _held(scored(postfix, X, y, weights), X, y, weights)
            if result is not None:
                return result
    return None


def _polynomial_law(X, y, weights):
    """The exact polynomial law of y in few columns as a result, in its
    shortest form (sum, common factor pulled out, or nested), or None."""
    terms = polynomial_terms(X, y, lambda left, goal: left <= exactness.SCREENING_SHARE * goal, weights)
    if terms is None:
        return None
    zero = np.zeros(X.shape[1], dtype=np.int64)
    forms = []
    for numerator, _ in (rational_writing.snapped((terms, [])), (terms, [])):
        forms.append(rational_writing.tokens((numerator, [(1.0, zero)])))
        nested = horner_tokens(numerator)
        if nested is not None:
            forms.append(nested)
    for postfix in sorted(forms, key=len):
        result = _held(scored(postfix, X, y, weights), X, y, weights)
        if result is not None:
            return result
    return None


def _power_law(X, y, weights):
    """The power law with fitted exponents of y (a fraction of small
    denominator where the fit lands on one) as a result, when it is exact,
    or None."""
    postfix = power_law_tokens(X, y)
    if postfix is None:
        return None
    return _held(scored(postfix, X, y, weights), X, y, weights)


def _raised(dimensions, power):
    if dimensions is None:
        return None
    x_dims, y_dims = dimensions
    return x_dims, {name: e * power for name, e in y_dims.items()}
