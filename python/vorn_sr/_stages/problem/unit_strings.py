"""Unit strings as users give them, parsed into exact rational exponents over
pint's base dimensions and checked per column, and the checks predictions
need of new data.

Needs pint (``pip install 'vorn_sr[units]'``), imported on first use.
"""

from __future__ import annotations

from fractions import Fraction

import numpy as np

_registry = None


def _unit_registry():
    global _registry
    if _registry is None:
        try:
            import pint
        except ImportError as exc:
            raise ImportError("units need pint: pip install 'vorn_sr[units]'") from exc
        _registry = pint.UnitRegistry()
    return _registry


def parse_unit(text, what):
    """{base dimension: Fraction} of a unit string ({} when dimensionless)."""
    if not isinstance(text, str):
        raise ValueError(f"units of {what} must be a string that pint parses, got {text!r}")
    stripped = text.strip()
    if stripped in ("", "dimensionless"):
        return {}
    registry = _unit_registry()
    try:
        quantity = registry.parse_expression(stripped)
        # A bare number such as "1" comes back as a number: dimensionless.
        dimensionality = getattr(quantity, "dimensionality", {})
    except Exception as exc:  # pint raises many types for a bad string
        raise ValueError(f"units of {what}: pint cannot parse {text!r} ({type(exc).__name__}: {exc})") from None
    exponents = {}
    for name, power in dict(dimensionality).items():
        exact = Fraction(power).limit_denominator(1000)
        if abs(float(exact) - float(power)) > 1e-9:
            raise ValueError(f"units of {what}: exponent {power} of {name} in {text!r} is not a simple fraction")
        if exact:
            exponents[name.strip("[]")] = exact
    return exponents


def column_units(X_units, y_units, n_features, names):
    """The exponent dicts of every column and of y, with every bad input a
    ValueError naming the column or the string."""
    if (X_units is None) != (y_units is None):
        given, missing = ("X_units", "y_units") if y_units is None else ("y_units", "X_units")
        raise ValueError(f"{given} was given without {missing}; units need both (or neither)")
    if isinstance(X_units, dict):
        if names is None:
            raise ValueError("X_units is a dict, which needs X with column names (a DataFrame); "
                             "give a sequence of one unit string per column instead")
        unknown = [key for key in X_units if key not in set(names)]
        if unknown:
            raise ValueError(f"X_units names column {unknown[0]!r}, which X does not have")
        absent = [name for name in names if name not in X_units]
        if absent:
            raise ValueError(f"X_units has no units for column {absent[0]!r}")
        strings = [X_units[name] for name in names]
    else:
        if isinstance(X_units, str) or not hasattr(X_units, "__len__"):
            raise ValueError(f"X_units must be a sequence of unit strings, one per column, or a dict; got {X_units!r}")
        strings = list(X_units)
        if len(strings) != n_features:
            raise ValueError(f"X_units has {len(strings)} units for {n_features} columns of X")
    labels = [repr(name) for name in names] if names is not None else [str(i) for i in range(n_features)]
    x_dims = [parse_unit(text, f"column {label}") for text, label in zip(strings, labels)]
    y_dims = parse_unit(y_units, "y")
    return [s.strip() if isinstance(s, str) else s for s in strings], x_dims, y_dims


def format_exponents(exponents):
    """{dimension: Fraction} as text, e.g. "[length]**3 / [mass] / [time]**2"."""
    if not exponents:
        return "dimensionless"
    parts = []
    for name, e in sorted(exponents.items(), key=lambda item: (item[1] < 0, item[0])):
        power = abs(e)
        text = f"[{name}]" if power == 1 else f"[{name}]**{power}" if power.denominator == 1 else f"[{name}]**({power})"
        parts.append(("/ " if e < 0 else "* ") + text)
    text = " ".join(parts)
    return "1 " + text if text.startswith("/") else text[2:]


# -- what predictions need of the data ---------------------------------------


def _needs(reduction):
    """Per column: (needs nonzero values, needs positive values)."""
    vectors = [reduction["monomial"], *reduction["groups"]]
    n = len(reduction["monomial"])
    nonzero = [any(v[i] < 0 for v in vectors) for i in range(n)]
    positive = [any(v[i].denominator != 1 for v in vectors) for i in range(n)]
    return nonzero, positive


def check_domain(reduction, X, labels):
    """ValueError naming the first column whose values the reduction's powers
    cannot take (a fractional power of a non-positive value, a negative power
    of zero): such rows would give NaN or infinite predictions."""
    nonzero, positive = _needs(reduction)
    for i, label in enumerate(labels):
        column = X[:, i]
        if positive[i] and np.any(column <= 0):
            raise ValueError(
                f"column {label} has values <= 0, but its units enter the formula through a fractional "
                f"power; units need positive values there"
            )
        if nonzero[i] and np.any(column == 0):
            raise ValueError(
                f"column {label} has zeros, but its units enter the formula through a negative power; "
                f"units need nonzero values there"
            )
