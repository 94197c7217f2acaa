"""Units as a stage: the dimensionless reduction of the problem.

When y's units are a product of powers of the features' units,
y = M(x) * f(P_1(x), ..., P_k(x)) for any dimensionally consistent law with
dimensionless constants (Buckingham's theorem), where M is a monomial with
y's units and the P_j a basis of dimensionless monomials. The stage searches
f over the P_j alone: fewer variables, and every formula it can return is
consistent by construction. It writes the results back as M * f(P(x)) over
the original columns, and ends the fit.
"""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np

from vorn_sr import units
from vorn_sr._stages import engine_search
from vorn_sr._stages.dimensions import dimensionless_groups, missing_dimensions, target_monomial
from vorn_sr._stages.formulas import monomial_tokens, monomial_values, pareto_front, scored
from vorn_sr._stages.problem import Outcome, Stage


def units_plan(X, y, X_units, y_units, names, dimensionless_constants, weights=None):
    """(the units plan a fit keeps as ``units_``, (x_dims, y_dims)), with
    every bad unit string or unusable column a ValueError naming it."""
    strings, x_dims, y_dims = units.column_units(X_units, y_units, X.shape[1], names)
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
        constant_units = units.format_exponents({k: v for k, v in carried.items() if v})
    reduction = {
        "monomial": monomial,
        "groups": groups,
        "constant_units": constant_units,
    }
    units.check_domain(reduction, X, labels)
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


def transform(reduction, X, y):
    """(columns of the groups, target of the search, scale) for the search."""
    Z = np.column_stack([monomial_values(X, g) for g in reduction["groups"]]) if reduction["groups"] else None
    t = y / monomial_values(X, reduction["monomial"])
    scale = 1.0
    if reduction["constant_units"] is not None:
        # The constant that carries the units, drawn out so f is of order 1.
        rms = float(np.sqrt(np.mean(t * t)))
        scale = rms if math.isfinite(rms) and rms > 0 else 1.0
    return Z, t / scale, scale


def _assemble(f_tokens, reduction, scale):
    group_tokens = [monomial_tokens(g) for g in reduction["groups"]]
    tokens = []
    for token in f_tokens:
        if token[0] == "var":
            tokens += group_tokens[token[1]]
        elif token[0] in ("param", "op"):
            tokens.append(token)
        else:
            raise ValueError(f"cannot rewrite token {token!r} of a search result")
    m = monomial_tokens(reduction["monomial"])
    if m is not None:
        tokens += m + [("op", "Times", 2)]
    if reduction["constant_units"] is not None:
        tokens += [("param", scale, 0.0), ("op", "Times", 2)]
    return tokens


def reassemble(reduction, front, scale, X, y, weights=None):
    """The front of the search over the groups as results over the original
    columns, errors measured on (X, y), lowest error first. Entries that
    overflow on the data are left out; an entry is kept only if no simpler
    one is at least as accurate."""
    results = []
    for result in front:
        rebuilt = scored(_assemble(result._postfix(), reduction, scale), X, y, weights)
        if rebuilt is not None:
            results.append(rebuilt)
    return pareto_front(results)


def constant_fit(reduction, X, y, weights=None):
    """y = C * M (no dimensionless group): the least-squares C, as a front.
    C carries the missing units when constants may have units."""
    m = monomial_values(X, reduction["monomial"])
    if weights is None:
        c = float(np.dot(y, m) / np.dot(m, m))
    else:
        c = float(np.dot(weights * y, m) / np.dot(weights * m, m))
    tokens = [("param", c, 0.0)]
    rest = monomial_tokens(reduction["monomial"])
    if rest is not None:
        tokens = rest + tokens + [("op", "Times", 2)]
    result = scored(tokens, X, y, weights)
    if result is None:
        raise ValueError("the target's monomial overflows on the data")
    return [result]


def describe(reduction, names):
    """The monomial and groups as text over the feature names, for users."""

    def power(name, e):
        return name if e == 1 else f"{name}**{e}" if e.denominator == 1 else f"{name}**({e})"

    def text(exponents):
        up = [power(name, e) for name, e in zip(names, exponents) if e > 0]
        down = [power(name, -e) for name, e in zip(names, exponents) if e < 0]
        top = "*".join(up) or "1"
        if not down:
            return top
        return f"{top}/{down[0]}" if len(down) == 1 else f"{top}/({'*'.join(down)})"

    return text(reduction["monomial"]), [text(g) for g in reduction["groups"]]


class UnitsReduction(Stage):
    """With units: the search over the dimensionless groups, written back
    over the original features. It ends the fit; without a group the law is
    a constant times the monomial."""
    title = "the search over the dimensionless groups"

    def applies(self, problem):
        return problem.units is not None

    def run(self, problem, seconds):
        reduction = problem.units["reduction"]
        Z, t, scale = transform(reduction, problem.X, problem.y)
        if Z is None:
            return Outcome(constant_fit(reduction, problem.X, problem.y, problem.weights), final=True)
        results, levels, exhausted = engine_search.search(problem.over(Z, t, problem.resumption), seconds)
        front = reassemble(reduction, list(results), scale, problem.X, problem.y, problem.weights)
        if not front:
            raise ValueError("no formula of the search over the dimensionless groups is finite on the data")
        return Outcome(front, final=True, levels_finished=levels, budget_exhausted=exhausted)
