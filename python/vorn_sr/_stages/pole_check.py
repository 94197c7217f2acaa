"""No poles inside the data: a formula fitted to the training rows may still
divide by zero, or blow up, between them (c/(x - 0.31) fits many a noisy
curve until x meets 0.31). Such a formula predicts nonsense on new rows from
the same range, so before an approximate formula enters the front it is
evaluated on a dense sample of the bounding box of the training features.
Exact fits are left alone: a law with a pole in the box (q/(w0**2 - w**2))
is still the law."""

from __future__ import annotations

import numpy as np

from vorn_sr._stages import refit

# Points of the box a formula is checked at, besides the training rows'
# corners of the box.
_BOX_POINTS = 2048
# How far beyond the targets' own scale a value inside the box may go
# before the formula counts as diverging there.
_BLOW_UP = 1e4
_SEED = 1213


def box_sample(X):
    """A fixed dense sample of the bounding box of X's rows."""
    low, high = X.min(axis=0), X.max(axis=0)
    unit = np.random.default_rng(_SEED).random((_BOX_POINTS, X.shape[1]))
    return np.ascontiguousarray(low + unit * (high - low))


def finite_on_box(result, box, y):
    """Whether the formula stays finite, and within _BLOW_UP times the
    targets' scale, at every point of the box sample."""
    values = refit.values_at(result._postfix(), box)
    if values is None or not np.all(np.isfinite(values)):
        return False
    scale = float(np.max(np.abs(y - np.mean(y)))) + float(np.abs(np.mean(y)))
    return float(np.max(np.abs(values))) <= _BLOW_UP * max(scale, np.finfo(float).tiny)
