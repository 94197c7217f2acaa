"""Power laws with any exponents, found by linear algebra on logarithms:
y = c * x0**a0 * x1**a1 ... is a linear relation between log|y| and the
log x_i. x**(1/3), x**0.37 and c*a**1.5 are one least-squares fit away,
where a search has to build the exponent from constants.
"""

from __future__ import annotations

from fractions import Fraction

import numpy as np

from vorn_sr._stages.algebra.monomials import monomial_tokens
from vorn_sr._stages.looks.sparse import simple_fraction

# Exponents and coefficients this close to a fraction of small denominator
# are that fraction: 1/3, not 0.33333333333331.
_SNAP = 1e-9
_DENOMINATOR = 12


def _snapped(value, floor=1.0):
    simple = simple_fraction(value, (_DENOMINATOR,), _SNAP, floor=floor)
    return Fraction(value) if simple is None else simple


def power_law_tokens(X, y):
    """Postfix tokens of the power law that the logarithms of |y| and of the
    columns' magnitudes fit best, or None where y or a column it needs
    touches zero, no column is left, or the signs do not follow: a column
    that takes both signs (a charge, a velocity) or is negative enters with
    a whole exponent only, and sign(y) must be the product of the columns'
    signs under those exponents on every row. The caller judges the fit on
    y itself."""
    if not np.all(y != 0):
        return None
    usable = [j for j in range(X.shape[1]) if np.all(X[:, j] != 0) and np.ptp(np.abs(X[:, j])) > 0]
    if not usable or X.shape[0] < len(usable) + 3:
        return None
    A = np.column_stack([np.ones(X.shape[0]), np.log(np.abs(X[:, usable]))])
    solution, *_ = np.linalg.lstsq(A, np.log(np.abs(y)), rcond=None)
    if not np.all(np.isfinite(solution)):
        return None
    exponents = [Fraction(0)] * X.shape[1]
    signs = np.ones(X.shape[0])
    for j, a in zip(usable, solution[1:]):
        exponents[j] = _snapped(float(a))
        if np.all(X[:, j] > 0) or exponents[j] == 0:
            continue
        if exponents[j].denominator != 1:
            # No real power of a negative value but a whole one.
            return None
        if exponents[j].numerator % 2:
            signs = signs * np.sign(X[:, j])
    sign = float(np.sign(y[0]) * signs[0])
    if not np.all(np.sign(y) == sign * signs):
        return None
    monomial = monomial_tokens(exponents)
    if monomial is None:
        return None
    scale = float(np.exp(solution[0]))
    if not (np.isfinite(scale) and scale > 0.0):
        # The fit's constant is beyond the doubles: no power law of these data.
        return None
    # Relative to the scale alone: a scale of 1e-12 is not rounding noise of 0.
    scale = float(_snapped(scale, floor=0.0))
    if sign < 0:
        scale = -scale
    if scale == 1.0:
        return monomial
    if scale == -1.0:
        return monomial + [("op", "Neg", 1)]
    return monomial + [("param", scale, 0.0), ("op", "Times", 2)]
