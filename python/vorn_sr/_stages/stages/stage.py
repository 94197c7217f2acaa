"""What every stage is: the one interface a strategy composes, and what a
stage hands back.

A stage says whether it has anything to do for a problem (``applies``),
how much of the budget left it may spend (``share_for``), and runs on the
problem with that many seconds (None: no limit) and the front the stages
before it found (``run``). It returns an ``Outcome``: front entries over
the original features, or a final answer that ends the fit. A stage that
transforms the data (a units reduction, a power-law factor) searches the
transformed problem and writes its answer back over the original features
by itself, so neither the frame nor the estimator sees how any stage works.
"""

from __future__ import annotations

import abc
import dataclasses
from typing import Optional


@dataclasses.dataclass
class Outcome:
    """What a stage found: front entries over the original features, lowest
    error first. ``final`` ends the fit with this front; the last stage to
    run reports how far its search got, unless its levels_finished is None
    (it searched something other than y)."""

    front: list
    final: bool = False
    levels_finished: Optional[int] = 0
    budget_exhausted: bool = False


# Spent, at least, on a search that starts after its budget is gone, so that
# it still returns what its first level gives (on a machine busy with other
# work, a millisecond is not always enough for it).
LEAST_SECONDS = 1e-2


class Stage(abc.ABC):
    """A step of a strategy."""

    # The part of the budget left when the stage starts that it may spend.
    share = 1.0
    # What verbose output calls it.
    title = ""
    # Whether it looks at every row, held out or not, before the searches:
    # an exact look by linear algebra needs every row it can get, and its
    # answer, exact or nothing, leaves nothing to choose on held-out rows.
    sees_every_row = False

    def share_for(self, problem):
        """The part of the budget left that the stage may spend on this
        problem."""
        return self.share

    @abc.abstractmethod
    def applies(self, problem):
        """Whether the stage has anything to do for this problem."""

    @abc.abstractmethod
    def run(self, problem, seconds, front):
        """The stage's Outcome on the problem within ``seconds`` (None: no
        limit), given the merged front of the stages before it."""
