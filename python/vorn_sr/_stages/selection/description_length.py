"""Choosing among formulas fitted to few rows, where none can be held out:
by the length of the shortest description of the data with each formula,
as in exhaustive symbolic regression. The knee of the training error alone
would reward a 27-token sum that threads eight points.

A formula's description is its tokens, its fitted constants to the
precision the rows can tell, and the rows' residuals under it:

    L(f) = n/2 * ln(mse/mean(y**2)) + tokens * ln(symbols) + constants/2 * ln(n)

(in nats, constant terms dropped), where symbols is the number of token
kinds a formula can be written with.
"""

from __future__ import annotations

import math

from vorn_sr._stages.algebra.evaluation import constant_positions

# An error below this share of mean(y**2) is rounding: lower errors describe
# the data no better.
_ROUNDING = 1e-30
# The operators, the constant and a variable: the kinds of token a formula
# chooses among when no operator list narrows them.
_SYMBOLS = 20


def description_length(result, n_rows, mean_square_y, n_features):
    relative = max(result.error / mean_square_y, _ROUNDING) if mean_square_y > 0 else _ROUNDING
    constants = len(constant_positions(result._postfix()))
    symbols = _SYMBOLS + max(n_features - 1, 0)
    return 0.5 * n_rows * math.log(relative) + result.complexity * math.log(symbols) + 0.5 * constants * math.log(
        n_rows
    )


def shortest_description(front, n_rows, mean_square_y, n_features):
    """The index of the front entry with the shortest description (the
    simpler one on a tie), among those with fewer constants than rows: as
    many constants as rows pass through every row and describe nothing.
    Without any, the entry with the fewest constants."""
    constants = [len(constant_positions(r._postfix())) for r in front]
    eligible = [i for i in range(len(front)) if constants[i] < n_rows]
    if not eligible:
        return min(range(len(front)), key=lambda i: (constants[i], front[i].complexity))
    lengths = {i: description_length(front[i], n_rows, mean_square_y, n_features) for i in eligible}
    return min(eligible, key=lambda i: (lengths[i], front[i].complexity))
