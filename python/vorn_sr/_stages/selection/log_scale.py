"""The sparse model fitted to log|y| where y keeps one sign and spans
orders of magnitude: there the squared error on y's own scale is the
largest rows' alone, and a product of powers (a line in the logarithms of
the columns) is what such data most often follow. The model is
sign * exp(sparse model of log|y|), an ordinary formula; it is judged, like
every rival, by its error on y's own scale."""

from __future__ import annotations

import dataclasses

import numpy as np

from vorn_sr._stages.algebra import operators
from vorn_sr._stages.selection.sparse_basis import sparse_tokens

# The least ratio of the largest |y| to the smallest for the log scale to be
# worth a try: below it the two scales differ little.
SPAN = 10.0


def log_scale_tokens(problem):
    """The postfix tokens of sign * exp(the sparse model of log|y|) fitted on
    the problem's rows, or None where y changes sign, touches zero, spans
    less than SPAN, or the operators do not allow it."""
    y = problem.y
    if not operators.allowed(problem.engine, ("Exp", "Plus", "Times")):
        return None
    magnitude = np.abs(y)
    low = float(magnitude.min()) if len(y) else 0.0
    if low == 0.0 or not (np.all(y > 0) or np.all(y < 0)) or float(magnitude.max()) < SPAN * low:
        return None
    logged = dataclasses.replace(problem, y=np.log(magnitude))
    # Found formulas are fitted to y, not to its logarithm: the basis alone.
    inner = sparse_tokens(logged)
    if inner is None:
        return None
    tokens = inner + [("op", "Exp", 1)]
    if y[0] < 0:
        tokens += [("param", -1.0, 0.0), ("op", "Times", 2)]
    return tokens
