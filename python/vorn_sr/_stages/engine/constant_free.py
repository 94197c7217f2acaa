"""The level search over formulas without fitted constants, first and at the
full beam width: x**3 + x**2 + x or sin(x) + sin(y**2) are closed forms of
the operators, which a search without the constant leaf reaches in a
fraction of the time that fitting constants at every candidate costs. The
rounds with constants that follow start narrow, and would reach such a law
later than the level search of the same budget.

Both the search of y and the search of a power-law quotient run it first
where it applies; where it also covers their own narrow round without
constants, they leave that round out.
"""

from __future__ import annotations

import dataclasses
from vorn_sr._stages.engine import search as engine_search

_MOST_COLUMNS = 2
# The round plan's constant-free round is four times its first round's beam:
# a quarter of the width makes it the full width.
_WIDTH_SHARE = 4


def applies(problem):
    """Whether the search without constants runs first. Without a budget
    the search of y runs its own constant-free round to the end; with units
    the reduction searches the groups. Over more columns a closed form lies
    deeper than its share reaches, and the share would only be missed by
    the search with constants."""
    return (
        problem.units is None and problem.max_time is not None and problem.engine is not None
        and problem.X.shape[1] <= _MOST_COLUMNS
    )


def covers(problem):
    """Whether it searches the formulas without constants as deep as a
    narrow round of the search with constants would, so that one can leave
    its own round out: over one column, where the full width goes deep
    fast. Over two, a closed form of eight tokens may lie deeper than its
    share reaches."""
    return applies(problem) and problem.X.shape[1] == 1


def share_for(problem):
    """A quarter of the budget left for one column, a sixth for two."""
    return 0.5 / (problem.X.shape[1] + 1)


def search(problem, seconds):
    """(results, levels finished, budget exhausted) of the search whose
    first round has no constant leaf and the full beam."""
    width = problem.searcher.beam_width
    engine = dict(problem.engine, constant_free_round=True, deepening_rounds=2,
                  first_round_beam=max(1, width // _WIDTH_SHARE))
    return engine_search.search(dataclasses.replace(problem, engine=engine, resumption=None), seconds)
