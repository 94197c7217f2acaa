"""What the default strategy hands the user, whatever its stages did: every
formula written with the allowed operators only, and a front that is a
front.

The stages keep to the operators themselves (strategies.compose writes each
stage's entries with allowed operators or leaves them out), but the frame
writes formulas too (scales taken into constants, the least-squares line):
the last word is here, so the property holds by construction.

The frame keeps formulas beside the front for its choice (the least-squares
line, the held-out rows' pick, both possibly dominated on the training
rows). The front shown holds none of them unless chosen: it is the Pareto
front, and a chosen formula off it follows it as the last entry.
"""

from __future__ import annotations

import dataclasses

from vorn_sr import _selection
from vorn_sr._stages.algebra.allowed_forms import allowed_result, allowed_results


def allowed_outcome(outcome, problem):
    """A stage's Outcome with its entries written with the allowed operators
    or left out; a final answer none of whose entries can be so written is
    no final answer."""
    mask = (problem.engine or {}).get("operator_mask")
    if mask is None:
        return outcome
    front = allowed_results(outcome.front, mask, problem.X, problem.y, problem.weights)
    return dataclasses.replace(outcome, front=front, final=outcome.final and bool(front))


_NONE_ALLOWED = "no formula the fit found can be written with the operators allowed"


def some_allowed(composed, problem):
    """What compose returned, (front, levels, exhausted), unless the front
    is empty because no formula could be written with the operators allowed
    (with units, the monomial may need a square root): then a ValueError."""
    if not composed[0] and (problem.engine or {}).get("operator_mask") is not None:
        raise ValueError(f"{_NONE_ALLOWED}; allow more operators")
    return composed


def with_allowed_operators(choice, problem, model_selection):
    """The choice with every front entry written with the operators the
    engine settings allow, those that cannot be left out. Should that leave
    out the chosen formula, the knee of what remains chooses."""
    mask = (problem.engine or {}).get("operator_mask")
    if mask is None:
        return choice
    mine = choice.front[choice.chosen]
    front, chosen = [], None
    for r in choice.front:
        written = allowed_result(r, mask, problem.X, problem.y, problem.weights)
        if written is None:
            continue
        if r is mine:
            chosen = len(front)
        front.append(written)
    if not front:
        raise ValueError(f"{_NONE_ALLOWED}; allow more operators")
    if chosen is not None:
        return dataclasses.replace(choice, front=front, chosen=chosen)
    chosen = _selection.chosen_index(front, model_selection, problem.mean(problem.y * problem.y))
    selection = "accuracy" if model_selection == "accuracy" else "knee"
    note = f"{choice.note}; that formula needed an operator not allowed, so the {selection} rule chose"
    return dataclasses.replace(choice, front=front, chosen=chosen, selection=selection, note=note)


def as_front(choice):
    """The choice with its front a Pareto front (no duplicate, no dominated
    entry), the chosen formula after it when it is off it."""
    front, chosen = _selection.shown_front(choice.front, choice.chosen)
    return dataclasses.replace(choice, front=front, chosen=chosen)
