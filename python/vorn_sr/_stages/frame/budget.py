"""The default strategy's clock: max_time counts from the moment ``fit``
starts, and covers everything up to the last pass over the rows.

The searches run on a few hundred rows whatever the data's size, but the work
around them goes over rows: validating and hashing the data, drawing the
rows the stages see, confirming the front found (its errors and whether it
stays real, on every row), the held-out choice and the exports' facts. On
twenty rows all of that takes milliseconds; on millions of rows a pass of one
formula over them costs about a second. So on large data the stages get the
budget left once a reserve for that work is set aside, a reserve that grows
with the number of rows, measured against how fast this machine evaluates a
formula over them.
"""

from __future__ import annotations

import dataclasses
import time
from typing import Optional

import vorn_sr._core as _core

# Up to this many rows the work around the searches takes a fraction of a
# second, and the stages get the whole budget, as they always have.
RESERVED_ABOVE = 100_000
# Passes of one formula over a row (its values and the real check) that the
# work after the searches costs, per row of the frame the stages' front is
# chosen on (a dozen formulas confirmed on the rows they were fitted on and on
# all of the frame's, the held-out rows, the exports' facts), and per row
# beyond it (a dozen formulas of the front confirmed on every row, one pass
# each).
_FRAME_PASSES = 60
_ALL_PASSES = 12
# The most of the budget the reserve takes: the searches need the rest.
_MOST_RESERVED = 0.3
# Rows a measurement of the evaluation's speed runs over.
_MEASURED_ROWS = 1 << 15


def measure_tokens(n_columns):
    """A formula of eleven tokens, (x0*x1 + c)/(x2 + c*x3) over the columns
    there are, of the kind a front holds: what the speed is measured on."""
    v = [("var", i % n_columns) for i in range(4)]
    return [
        v[0], v[1], ("op", "Times", 2), ("param", 0.5, 0.0), ("op", "Plus", 2),
        v[2], ("param", 1.5, 0.0), v[3], ("op", "Times", 2), ("op", "Plus", 2), ("op", "Divide", 2),
    ]


MEASURED_TOKENS = len(measure_tokens(1))


def seconds_per_row(X):
    """Seconds that the formula of ``measure_tokens`` takes per row for its
    values and its real check, measured on the first rows of X."""
    block = X[: min(X.shape[0], _MEASURED_ROWS)]
    if block.shape[0] == 0 or X.shape[1] == 0:
        return 0.0
    result = _core._result_from_postfix(measure_tokens(X.shape[1]), 0.0)
    started = time.perf_counter()
    _core._predict_real(result, block)
    return (time.perf_counter() - started) / block.shape[0]


@dataclasses.dataclass(frozen=True)
class Clock:
    """When the fit must end (a time.perf_counter() value, None without a
    budget) and how long a pass of a dozen-token formula over a row takes."""

    deadline: Optional[float]
    per_row: float

    @classmethod
    def start(cls, max_time, started, X):
        """The clock of a fit started at ``started`` with max_time seconds (None:
        no limit) over rows X; the speed is measured only for large data."""
        deadline = None if max_time is None else started + max_time
        per_row = seconds_per_row(X) if X.shape[0] > RESERVED_ABOVE else 0.0
        return cls(deadline, per_row)

    def left(self):
        """Seconds left (None: no limit); negative once the deadline passed."""
        return None if self.deadline is None else self.deadline - time.perf_counter()

    def pass_seconds(self, n_rows, n_tokens):
        """The estimated seconds of one formula's pass over n_rows rows."""
        return self.per_row * n_rows * n_tokens / MEASURED_TOKENS

    def reserve(self, n_frame, n_all):
        """Seconds to set aside for the work after the searches on a frame of
        n_frame rows out of n_all: none up to RESERVED_ABOVE rows."""
        if self.deadline is None or n_all <= RESERVED_ABOVE:
            return 0.0
        passes = _FRAME_PASSES * n_frame + (_ALL_PASSES * n_all if n_all > n_frame else 0)
        return self.per_row * passes

    def stage_budget(self, max_time, n_frame, n_all):
        """The seconds the stages get: max_time itself up to RESERVED_ABOVE
        rows, else the time left less the reserve (at most _MOST_RESERVED of
        max_time), and never nothing."""
        if max_time is None or n_all <= RESERVED_ABOVE:
            return max_time
        reserved = min(self.reserve(n_frame, n_all), _MOST_RESERVED * max_time)
        return max(self.left() - reserved, 0.01 * max_time)
