"""The problem a fit hands its stages: the data and every setting, validated,
in one value that a stage reads and never changes (a stage that transforms
the data hands the search a new one, ``over``)."""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Optional

import numpy as np


@dataclasses.dataclass(frozen=True)
class Problem:
    """One fit's data and settings, validated, as every stage reads them."""

    X: np.ndarray  # float64, C-contiguous
    y: np.ndarray
    names: Optional[list]  # the features' names, or None
    units: Optional[dict]  # the units plan (see units_plan.units_plan), or None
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
