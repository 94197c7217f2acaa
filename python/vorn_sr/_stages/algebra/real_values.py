"""A formula's values in real IEEE double arithmetic, token by token with
NumPy, as the exported NumPy form computes them.

The engine evaluates in complex doubles, where an infinity met on the way
does not come back: C / (1/x) at x = 0 is NaN there, 0 in real arithmetic
(1/0 is inf, C/inf is 0). For a formula real on its data, these are the
values it means where the complex evaluation fails.
"""

from __future__ import annotations

import numpy as np

_UNARY = {
    "Neg": np.negative, "Inv": lambda a: 1.0 / a, "Exp": np.exp, "Log": np.log, "Sqrt": np.sqrt,
    "Sin": np.sin, "Cos": np.cos, "Tan": np.tan, "ArcSin": np.arcsin, "ArcCos": np.arccos,
    "ArcTan": np.arctan, "Square": np.square, "Cube": lambda a: a**3,
}  # fmt: skip
_BINARY = {
    "Plus": np.add, "Times": np.multiply, "Subtract": np.subtract, "Divide": np.divide,
    "VORN": lambda a, b: np.exp(a) - np.log(b),
}  # fmt: skip


def real_values(tokens, X):
    """The real values of the postfix tokens at the rows of X (NaN where a
    value has no real meaning), or None for a token it does not know."""
    stack = []
    with np.errstate(all="ignore"):
        for token in tokens:
            kind = token[0]
            if kind == "var":
                stack.append(X[:, token[1]].astype(np.float64))
            elif kind == "param":
                stack.append(np.full(X.shape[0], float(token[1])))
            elif token[1] in _UNARY:
                stack.append(_UNARY[token[1]](stack.pop()))
            elif token[1] in _BINARY:
                right, left = stack.pop(), stack.pop()
                stack.append(_BINARY[token[1]](left, right))
            else:
                return None
    return stack[0] if len(stack) == 1 else None
