"""The units plan of a fit: the features' and y's unit strings parsed, and the
dimensionless reduction they allow, y = M(x) * f(P_1(x), ..., P_k(x)) for any
dimensionally consistent law with dimensionless constants (Buckingham's
theorem), where M is a monomial with y's units and the P_j a basis of
dimensionless monomials. Without such an M, a fitted constant may carry the
missing units."""

from __future__ import annotations

from fractions import Fraction

import numpy as np

from vorn_sr._stages.algebra.dimensions import dimensionless_groups, missing_dimensions, target_monomial
from vorn_sr._stages.algebra.reduction import describe
from vorn_sr._stages.problem.unit_strings import check_domain, column_units, format_exponents


def units_plan(X, y, X_units, y_units, names, dimensionless_constants, weights=None):
    """(the units plan a fit keeps as ``units_``, (x_dims, y_dims)), with
    every bad unit string or unusable column a ValueError naming it."""
    strings, x_dims, y_dims = column_units(X_units, y_units, X.shape[1], names)
    labels = [repr(name) for name in names] if names is not None else [str(i) for i in range(X.shape[1])]
    reduction = plan(x_dims, y_dims, X, y, bool(dimensionless_constants), labels, weights)
    monomial, groups = describe(reduction, names or [f"x{i}" for i in range(X.shape[1])])
    summary = {
        "X_units": strings,
        "y_units": y_units.strip(),
        "reduction": reduction,
        "monomial": monomial,
        "groups": groups,
        "constant_units": reduction["constant_units"],
    }
    return summary, (x_dims, y_dims)


def plan(x_dims, y_dims, X, y, dimensionless_constants, labels, weights=None):
    """The reduction for these units and data: a dict of plain values (it is
    pickled with the estimator). ValueError when it cannot be made."""
    n = len(x_dims)
    dims = sorted(set().union(y_dims, *x_dims))
    matrix = [[d.get(name, Fraction(0)) for d in x_dims] for name in dims]
    b = [y_dims.get(name, Fraction(0)) for name in dims]
    groups = dimensionless_groups(matrix, n)
    monomial = target_monomial(matrix, b, n)
    constant_units = None
    if monomial is None:
        missing = missing_dimensions(matrix, b, dims, n)
        if dimensionless_constants:
            raise ValueError(
                f"the units of y cannot be formed from the features' units with dimensionless constants: "
                f"no product of powers of the features supplies {', '.join(f'[{m}]' for m in missing)}. "
                f"If a dimensional constant (such as G) is missing from the data, "
                f"dimensionless_constants=False lets a fitted constant carry the missing units"
            )
        monomial = _fitted_monomial(X, y, weights)
        carried = dict(y_dims)
        for d, a in zip(x_dims, monomial):
            for name, e in d.items():
                carried[name] = carried.get(name, Fraction(0)) - a * e
        constant_units = format_exponents({k: v for k, v in carried.items() if v})
    reduction = {
        "monomial": monomial,
        "groups": groups,
        "constant_units": constant_units,
    }
    check_domain(reduction, X, labels)
    return reduction


def _fitted_monomial(X, y, weights=None):
    """Exponents of the power law that log|y| on log|x| suggests, for a
    constant that carries y's other units."""
    n = X.shape[1]
    usable = [i for i in range(n) if np.all(X[:, i] != 0) and np.all(np.isfinite(np.log(np.abs(X[:, i]))))]
    exponents = [Fraction(0)] * n
    if not usable or np.any(y == 0):
        return exponents
    A = np.column_stack([np.log(np.abs(X[:, usable])), np.ones(X.shape[0])])
    target = np.log(np.abs(y))
    if weights is not None:
        root = np.sqrt(weights)
        A, target = A * root[:, None], target * root
    coef, *_ = np.linalg.lstsq(A, target, rcond=None)
    for i, c in zip(usable, coef[:-1]):
        exponents[i] = _likely_exponent(float(c), positive=bool(np.all(X[:, i] > 0)))
    return exponents


def _likely_exponent(c, positive):
    """The simplest exponent near a fitted c: whole, or on a positive column
    a half or a third (Manning's R**(2/3)) when one lies within 0.05."""
    if not positive:
        return Fraction(round(c))
    for denominator in (1, 2, 3):
        k = round(c * denominator)
        if abs(c - k / denominator) <= 0.05:
            return Fraction(k, denominator)
    return Fraction(round(2 * c), 2)
