"""The estimator's settings and row weights, checked and turned into what the
problem holds: the budget in seconds, the verbose output's callback, where
levels are scored, and the rows' weights."""

from __future__ import annotations

import math
import numbers
import sys

import numpy as np

from vorn_sr import _selection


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


def scorer_of(client):
    """The Dask scorer of the estimator's client, or None without one."""
    if client is None:
        return None
    from vorn_sr import _dask

    _dask.check_client(client)
    return _dask.DaskScorer(client)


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


def check_choice_settings(model_selection, allow_complex):
    """ValueError unless model_selection is one the estimator knows and
    allow_complex a bool."""
    if model_selection not in _selection.MODEL_SELECTIONS:
        raise ValueError(f"model_selection must be one of {_selection.MODEL_SELECTIONS}, got {model_selection!r}")
    if not isinstance(allow_complex, (bool, np.bool_)):
        raise ValueError(f"allow_complex must be True or False, got {allow_complex!r}")
