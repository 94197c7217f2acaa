"""The problem a fit hands its stages, and what a stage hands back.

Every stage has one small interface: ``applies(problem)`` says whether it has
anything to do for this problem, and ``run(problem, seconds)`` takes the
problem and its share of the budget (None: no limit) and returns an
``Outcome``: front entries over the original features, or a final answer
that ends the fit. A stage that transforms the data (a units reduction, a
power-law factor) searches the transformed problem and writes its answer
back over the original features by itself, so the estimator never sees how
any stage works.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import sys
from typing import Any, Callable, Optional

import numpy as np


@dataclasses.dataclass(frozen=True)
class Problem:
    """One fit's data and settings, validated, as every stage reads them."""

    X: np.ndarray  # float64, C-contiguous
    y: np.ndarray
    names: Optional[list]  # the features' names, or None
    units: Optional[dict]  # the units plan (see units_reduction.units_plan), or None
    dimensions: Optional[tuple]  # (x_dims, y_dims) exponent dicts, or None
    max_time: Optional[float]  # the whole fit's budget in seconds, or None
    searcher: Any  # the vorn_sr.Searcher with the search settings
    engine: Optional[dict]  # the strategy's engine settings (None: the level search)
    scorer: Any = None  # where levels are scored (a Dask scorer), or None: here
    on_line: Optional[Callable[[str, str], None]] = None  # verbose output, or None
    resumption: Any = None  # checkpoints and warm starts of the engine search, or None
    weights: Optional[np.ndarray] = None  # row weights with a mean of one, or None: unweighted

    @property
    def real_only(self):
        """Whether a formula must stay real on every row to be kept."""
        return bool(self.engine and self.engine.get("real_only"))

    def mean(self, values):
        """The mean of per-row values, weighed by the rows' weights."""
        return float(np.mean(values if self.weights is None else self.weights * values))

    def display_names(self):
        """The features' names, or x0, x1, ... when they have none."""
        return self.names or [f"x{i}" for i in range(self.X.shape[1])]

    def labels(self):
        """How error messages name the columns."""
        if self.names is not None:
            return [repr(name) for name in self.names]
        return [str(i) for i in range(self.X.shape[1])]

    def say(self, text):
        """A start line of verbose output."""
        if self.on_line is not None:
            self.on_line("start", text)

    def over(self, X, y, resumption=None):
        """The same problem over transformed columns and target: what a
        stage hands the search after transforming the data. The columns
        are no longer the features, so names and units do not follow; nor
        do checkpoints unless given, since a checkpoint belongs to one search."""
        return dataclasses.replace(
            self, X=np.ascontiguousarray(X), y=np.ascontiguousarray(y), names=None, units=None,
            dimensions=None, resumption=resumption,
        )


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
# it still returns what its first level gives.
LEAST_SECONDS = 1e-3


class Stage:
    """A step of a strategy. ``share`` is the part of the budget left when
    it starts that it may spend."""

    share = 1.0
    title = ""  # what verbose output calls it

    def applies(self, problem):  # pragma: no cover - every stage says
        raise NotImplementedError

    def run(self, problem, seconds):  # pragma: no cover - every stage says
        raise NotImplementedError


def budget_seconds(max_time):
    """max_time as float seconds, or None for no limit; anything else is a
    ValueError."""
    if max_time is None:
        return None
    if isinstance(max_time, bool) or not isinstance(max_time, numbers.Real):
        raise ValueError(f"max_time must be None or a number of seconds, got {max_time!r}")
    seconds = float(max_time)
    if not (math.isfinite(seconds) and seconds > 0.0):
        raise ValueError(
            f"max_time must be a positive finite number of seconds (or None for no limit), got {max_time!r}"
        )
    return seconds


def line_printer(verbose):
    """The on_line callback of the searches for the estimator's verbose: None
    (silent) for 0; anything but a whole number >= 0 is a ValueError."""
    if not isinstance(verbose, numbers.Integral) or verbose < 0:
        raise ValueError(f"verbose must be an integer >= 0, got {verbose!r}")
    if verbose == 0:
        return None
    kinds = ("start", "level") if verbose == 1 else ("start", "level", "progress", "end")

    def on_line(kind, text):
        if kind in kinds:
            # sys.stdout looked up on every line, so redirections made after
            # fit started (notebooks, capture) are honoured.
            print(text, end="", file=sys.stdout, flush=True)

    return on_line


def row_weights(sample_weight, n_rows):
    """(the rows to keep, or None for all; their weights scaled to a mean of
    one, or None when every kept row weighs the same) for scikit-learn's
    sample_weight. A weight of zero drops its row, so that whole weights act
    as repeated rows; anything else that is not a weight is a ValueError
    saying which."""
    if sample_weight is None:
        return None, None
    try:
        weights = np.asarray(sample_weight, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("sample_weight must be numbers, one weight per row") from None
    if weights.ndim == 0:
        weights = np.full(n_rows, float(weights))
    if weights.shape != (n_rows,):
        raise ValueError(f"sample_weight has shape {weights.shape}; expected ({n_rows},), one weight per row")
    if not np.all(np.isfinite(weights)):
        raise ValueError("sample_weight has non-finite values (NaN or infinity)")
    if np.any(weights < 0):
        raise ValueError("sample_weight has negative values")
    kept = weights > 0
    if not np.any(kept):
        raise ValueError("sample_weight is zero for every row; at least one row needs a positive weight")
    keep = None if np.all(kept) else kept
    weights = weights[kept]
    if np.all(weights == weights[0]):
        return keep, None
    return keep, weights / np.mean(weights)
