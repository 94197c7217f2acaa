"""The ``equations_`` table of a fitted VornRegressor: one row per front
entry, with the formula over the features' names and whether the entry is
on the front (a chosen formula off it is listed apart)."""

from __future__ import annotations

import re

_VARIABLE = re.compile(r"v_\{(\d+)\}")


def named_formula(formula, names):
    """The formula text with v_{i} replaced by the i-th feature name."""
    if names is None:
        return formula
    return _VARIABLE.sub(lambda m: names[int(m.group(1))], formula)


def equations_table(front, names, exported, on_front):
    """A pandas DataFrame (a list of dicts without pandas) with the columns
    complexity, error, formula, sympy (None without SymPy) and on_front.
    `exported` gives the sympy column of the entry at an index; `on_front`
    holds, per entry, whether it is on the front."""
    try:
        import sympy  # noqa: F401 - only whether it is there
    except ImportError:  # SymPy is optional; the column is left empty
        exported = None

    rows = [
        {
            "complexity": result.complexity,
            "error": result.error,
            "formula": named_formula(result.formula, names),
            "sympy": None if exported is None else exported(index),
            "on_front": bool(on_front[index]),
        }
        for index, result in enumerate(front)
    ]
    try:
        import pandas
    except ImportError:
        return rows
    return pandas.DataFrame(rows, columns=["complexity", "error", "formula", "sympy", "on_front"])
