"""Formulas written with the operators a fit allows.

The looks and stages write their laws with whatever operators read best
(x - y, -x, x**2, 1/x). When the user restricts the operators, a formula
using one outside the set is written again with allowed ones where an
equivalent exists: x - y as x + (-1)*y (the -1 taken into a constant of y
where one can take it), -x as x*(-1), x**2 as x*x, x**3 as x*x*x, 1/x as
1/x with Divide, x/y as x*(1/y). Operators with no such equivalent (Sqrt,
Exp, Log, the trigonometric ones, VORN) cannot be written otherwise: such a
formula is not offered at all.
"""

from __future__ import annotations

import math

import vorn_sr._core as _core
from vorn_sr._stages.algebra.evaluation import mean_square, values_at
from vorn_sr._stages.algebra.operators import OPERATOR_IDS
from vorn_sr._stages.algebra.rewriting import postfix, takes_factor, times_factor, tree

# Constants moved into a divisor stay within this of 1 in magnitude (as the
# rescaling keeps them): complex division squares the divisor's parts.
_DIVISOR_RANGE = 1e150


def _param(value):
    return ("param", float(value), 0.0)


def _op(name, *children):
    return ("op", name, *children)


def _is_real_param(node):
    return node[0] == "param" and node[2] == 0.0


def _negated(node):
    """Trees whose value is minus the node's, the ones that add no operator
    first."""
    if takes_factor(node):
        yield times_factor(node, -1.0)
    yield _op("Neg", node)
    yield _op("Times", node, _param(-1.0))


def _alternatives(name, args):
    """Trees of the same value as the operator applied to args, written
    without it (each may use other operators), shortest first."""
    if name == "Subtract":
        a, b = args
        for minus_b in _negated(b):
            yield _op("Plus", a, minus_b)
    elif name == "Plus":
        a, b = args
        for minus_b in _negated(b):
            yield _op("Subtract", a, minus_b)
    elif name == "Neg":
        (a,) = args
        if takes_factor(a):
            yield times_factor(a, -1.0)
        yield _op("Times", a, _param(-1.0))
        yield _op("Subtract", _param(0.0), a)
    elif name == "Square":
        (a,) = args
        yield _op("Times", a, a)
    elif name == "Cube":
        (a,) = args
        yield _op("Times", _op("Square", a), a)
        yield _op("Times", _op("Times", a, a), a)
    elif name == "Inv":
        (a,) = args
        yield _op("Divide", _param(1.0), a)
    elif name == "Divide":
        a, b = args
        if _is_real_param(b) and 1.0 / _DIVISOR_RANGE <= abs(b[1]) <= _DIVISOR_RANGE:
            yield _op("Times", a, _param(1.0 / b[1]))
        yield _op("Times", a, _op("Inv", b))
    elif name == "Times":
        a, b = args
        if _is_real_param(b) and 1.0 / _DIVISOR_RANGE <= abs(b[1]) <= _DIVISOR_RANGE:
            yield _op("Divide", a, _param(1.0 / b[1]))


def _uses_only(node, allowed):
    if node[0] != "op":
        return True
    return node[1] in allowed and all(_uses_only(child, allowed) for child in node[2:])


def allowed_names(mask):
    """The operator names an op-id mask allows (None: all)."""
    if mask is None:
        return frozenset(OPERATOR_IDS)
    return frozenset(name for name, op_id in OPERATOR_IDS.items() if mask >> op_id & 1)


def written_with(tokens, mask):
    """Postfix tokens of the same formula using only the operators of the
    op-id mask (None: all), the same list when it already does, or None when
    no equivalent the rewriting knows uses only them."""
    allowed = allowed_names(mask)
    if all(token[0] != "op" or token[1] in allowed for token in tokens):
        return tokens

    def rewrite(node):
        if node[0] != "op":
            return node
        children = [rewrite(child) for child in node[2:]]
        if any(child is None for child in children):
            return None
        if node[1] in allowed:
            return _op(node[1], *children)
        return next((alt for alt in _alternatives(node[1], children) if _uses_only(alt, allowed)), None)

    try:
        rewritten = rewrite(tree(tokens))
    except ValueError:  # not one formula
        return None
    return None if rewritten is None else postfix(rewritten)


def allowed_result(result, mask, X, y, weights=None):
    """The result written with the allowed operators (op-id mask, None: all):
    the same object when it already is, else the rewritten formula with its
    error taken again on (X, y), or None when it cannot be written so (or is
    not finite on every row once rewritten)."""
    if mask is None:
        return result
    tokens = list(result._postfix())
    rewritten = written_with(tokens, mask)
    if rewritten is None:
        return None
    if rewritten is tokens:
        return result
    error = mean_square(values_at(rewritten, X), y, weights)
    if math.isnan(error):
        return None
    return _core._result_from_postfix(rewritten, error)


def allowed_results(results, mask, X, y, weights=None):
    """The results that can be written with the allowed operators, so
    written, in their order."""
    if mask is None:
        return list(results)
    kept = (allowed_result(r, mask, X, y, weights) for r in results)
    return [r for r in kept if r is not None]
