"""A shorter exact twin of an exact answer found without a search.

The rational look writes a law as a sum or quotient of monomials, which is
exact but not always the shortest form: 1.3*s**2 - 0.4*s is written
s*(1.3*s - 0.4), yet a law such as 2/(s + 1) - 1 has a shorter form as
(1 - s)/(s + 1). Once the look has answered, a search over the levels below
the answer's length gets half of the budget left (without a budget, every
level below it up to the searcher's deepest); the simplest exact formula
is then the answer.
"""

from __future__ import annotations

import dataclasses
import time

import vorn_sr._core as _core
from vorn_sr._core import VornComplexityError
from vorn_sr._stages.engine import search as engine_search
from vorn_sr._stages.selection import exactness

# The share of the budget left that the search for a shorter twin may spend.
SHARE = 0.5


# The scale and offset the default search's ranking writes around a formula
# (Plus(Times(C, f), C)) make its entries up to this many tokens longer than
# its levels.
_WRAPPING = 4


def shorter_exact(problem, longest):
    """Exact formulas of fewer than ``longest`` tokens the search finds on
    the problem (possibly none). The search ends at its first exact formula,
    which may be a long one with its scale and offset: then once more over
    levels short enough that even with them it is shorter. With a budget it
    takes its share of what is left; without one it searches every level
    below the answer, up to the searcher's deepest."""
    if problem.units is not None or problem.engine is None:
        return []
    started = time.perf_counter()
    seconds = None if problem.max_time is None else SHARE * problem.max_time
    problem.say(f"Looking for an exact formula of fewer than {longest} tokens\n")
    for limit in sorted({min(longest - 1, problem.searcher.max_complexity), longest - 1 - _WRAPPING}, reverse=True):
        left = None if seconds is None else seconds - (time.perf_counter() - started)
        if limit < 2 or (left is not None and left <= 0.0):
            continue
        try:
            results, _, _ = engine_search.search(_limited(problem, limit), left)
        except VornComplexityError:  # the share ended before the first level
            return []
        exact = [r for r in results if exactness.holds(r, problem)]
        found = [r for r in exact if r.complexity < longest]
        if found or not exact:
            return found
    return []


def _limited(problem, max_complexity):
    searcher = problem.searcher
    shorter = _core.Searcher(
        max_complexity=max_complexity, complexity_penalty=searcher.complexity_penalty,
        beam_width=searcher.beam_width, alpha=searcher.alpha, l1_ratio=searcher.l1_ratio,
    )
    # Its own search: the fit's checkpoints belong to the search of y.
    return dataclasses.replace(problem, searcher=shorter, resumption=None)
