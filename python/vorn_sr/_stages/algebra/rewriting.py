"""Formulas rewritten without changing their values: the columns' scale
factors pulled into the formula's constants, constant subformulas folded
into one constant, unit factors dropped.

A formula is its postfix token list (evaluation.py); here it is also a tree,
each node a tuple: ("var", i), ("param", re, im), ("op", name, child, ...),
or any other token kept as a leaf.
"""

from __future__ import annotations

import math

import numpy as np

import vorn_sr._core as _core

_ARITY = {"VORN": 2, "Plus": 2, "Times": 2, "Subtract": 2, "Divide": 2}


def tree(tokens):
    """The tree of a postfix token list."""
    stack = []
    for token in tokens:
        if token[0] == "op":
            arity = token[2]
            children = stack[len(stack) - arity:]
            del stack[len(stack) - arity:]
            stack.append(("op", token[1], *children))
        else:
            stack.append(tuple(token))
    if len(stack) != 1:
        raise ValueError("not one formula")
    return stack[0]


def postfix(node):
    """The postfix token list of a tree."""
    out = []

    def walk(n):
        if n[0] == "op":
            for child in n[2:]:
                walk(child)
            out.append(("op", n[1], len(n) - 2))
        else:
            out.append(n)

    walk(node)
    return out


def _param(value):
    return ("param", float(value), 0.0)


def _is_real_param(node):
    return node[0] == "param" and node[2] == 0.0


def _reads_variable(node):
    return node[0] == "var" or (node[0] == "op" and any(_reads_variable(c) for c in node[2:]))


# -- taking a factor or an offset into a subformula's constants ----------------
#
# takes_factor(n) says whether times_factor(n, f) can do without a new Times;
# takes_offset the same for plus_offset and Plus.


def takes_factor(node):
    if _is_real_param(node):
        return True
    if node[0] != "op":
        return False
    name, args = node[1], node[2:]
    if name in ("Times", "Divide"):
        return any(takes_factor(a) for a in args)
    if name in ("Neg", "Inv", "Square", "Cube"):
        return takes_factor(args[0])
    if name in ("Plus", "Subtract"):
        return all(takes_factor(a) for a in args)
    if name == "Exp":
        return takes_offset(args[0])
    return False


def takes_offset(node):
    if _is_real_param(node):
        return True
    if node[0] != "op":
        return False
    name, args = node[1], node[2:]
    if name in ("Plus", "Subtract"):
        return any(takes_offset(a) for a in args)
    if name == "Neg":
        return takes_offset(args[0])
    return False


def _finite_nonzero(value):
    return value is not None and math.isfinite(value) and value != 0.0


def _exp(value):
    try:
        return math.exp(value)
    except OverflowError:
        return None


def _power(value, p):
    try:
        return value**p
    except (OverflowError, ZeroDivisionError):
        return None


# Constants the engine divides by stay within this of 1 in magnitude: complex
# division squares the divisor's parts.
_DIVISOR_RANGE = 1e150


def _divisor_takes(node, f):
    return not _is_real_param(node) or 1.0 / _DIVISOR_RANGE <= abs(node[1] * f) <= _DIVISOR_RANGE


def times_factor(node, f):
    """A tree whose value is f times the node's (f real and non-zero)."""
    if f == 1.0:
        return node
    if _is_real_param(node) and _finite_nonzero(node[1] * f):
        return _param(node[1] * f)
    if node[0] == "op" and takes_factor(node):
        name, args = node[1], node[2:]
        if name == "Times":
            k = 0 if takes_factor(args[0]) else 1
            new = list(args)
            new[k] = times_factor(args[k], f)
            return ("op", name, *new)
        if name == "Divide":
            if takes_factor(args[0]):
                return ("op", name, times_factor(args[0], f), args[1])
            if _divisor_takes(args[1], 1.0 / f):
                return ("op", name, args[0], times_factor(args[1], 1.0 / f))
        if name == "Neg":
            return ("op", name, times_factor(args[0], f))
        if name == "Inv" and _divisor_takes(args[0], 1.0 / f):
            return ("op", name, times_factor(args[0], 1.0 / f))
        if name == "Square" and f > 0.0:
            return ("op", name, times_factor(args[0], math.sqrt(f)))
        if name == "Cube":
            return ("op", name, times_factor(args[0], math.copysign(abs(f) ** (1.0 / 3.0), f)))
        if name in ("Plus", "Subtract"):
            return ("op", name, *(times_factor(a, f) for a in args))
        if name == "Exp" and f > 0.0:
            return ("op", name, plus_offset(args[0], math.log(f)))
    return ("op", "Times", node, _param(f))


def plus_offset(node, o):
    """A tree whose value is the node's plus o."""
    if o == 0.0:
        return node
    if _is_real_param(node) and math.isfinite(node[1] + o):
        return _param(node[1] + o)
    if node[0] == "op" and takes_offset(node):
        name, args = node[1], node[2:]
        if name == "Plus":
            k = 0 if takes_offset(args[0]) else 1
            new = list(args)
            new[k] = plus_offset(args[k], o)
            return ("op", name, *new)
        if name == "Subtract":
            if takes_offset(args[0]):
                return ("op", name, plus_offset(args[0], o), args[1])
            return ("op", name, args[0], plus_offset(args[1], -o))
        if name == "Neg":
            return ("op", name, plus_offset(args[0], -o))
    return ("op", "Plus", node, _param(o))


def _affine(node, f, o):
    """A tree whose value is f times the node's plus o."""
    return plus_offset(times_factor(node, f), o)


# -- lifting the columns' scales out of a formula -------------------------------


def _lift(node, scales):
    """(tree, f, o) with the node's value, its variables read at x_i * s_i,
    equal to f * tree + o over the unscaled x_i: factors and offsets travel
    up through the operators they pass exactly and are taken into
    constants or argument where they cannot."""
    kind = node[0]
    if kind == "var":
        return node, scales[node[1]], 0.0
    if kind != "op":
        return node, 1.0, 0.0
    name = node[1]
    lifted = [_lift(child, scales) for child in node[2:]]
    if name == "Neg":
        (a, f, o), = lifted
        return ("op", name, a), f, -o
    if name in ("Plus", "Subtract"):
        (a, fa, oa), (b, fb, ob) = lifted
        if fa != fb:
            # Keep the factor of the side that cannot take the other's.
            if takes_factor(b) or not takes_factor(a):
                b, fb = times_factor(b, fb / fa), fa
            else:
                a, fa = times_factor(a, fa / fb), fb
        return ("op", name, a, b), fa, (oa + ob if name == "Plus" else oa - ob)
    if name in ("Times", "Divide"):
        # Offsets go into the operands themselves; factors travel on.
        (a, fa, oa), (b, fb, ob) = lifted
        a, b = plus_offset(a, oa / fa), plus_offset(b, ob / fb)
        f = fa * fb if name == "Times" else fa / fb
        if not _finite_nonzero(f):
            # Their product leaves the doubles' range: each operand keeps
            # its own factor.
            return ("op", name, times_factor(a, fa), times_factor(b, fb)), 1.0, 0.0
        return ("op", name, a, b), f, 0.0
    if len(lifted) == 1:
        (a, f, o), = lifted
        if name == "Exp" and _finite_nonzero(_exp(o)):
            return ("op", name, times_factor(a, f)), _exp(o), 0.0
        a = plus_offset(a, o / f)
        power = {"Inv": -1.0, "Square": 2.0, "Cube": 3.0}.get(name)
        if power is not None and _finite_nonzero(_power(f, power)):
            return ("op", name, a), _power(f, power), 0.0
        if name == "Sqrt" and f > 0.0:
            return ("op", name, a), math.sqrt(f), 0.0
        if name == "Log" and f > 0.0:
            return ("op", name, a), 1.0, math.log(f)
        return ("op", name, times_factor(a, f)), 1.0, 0.0
    # Anything else reads its operands as they are.
    return ("op", name, *(_affine(child, f, o) for child, f, o in lifted)), 1.0, 0.0


def rescaled(tokens, x_scales, y_scale):
    """Tokens over the columns x_i whose value is y_scale times the formula's
    value at x_i * x_scales[i]: a formula found on scaled data, written over
    the user's columns. Exact but for the rounding of a constant."""
    lifted, f, o = _lift(tree(tokens), list(x_scales))
    return postfix(_affine(lifted, f * y_scale, o * y_scale))


# -- simpler forms ----------------------------------------------------------------


def _constant_value(node):
    """The real value of a constant subformula, or None when it is not real
    and finite."""
    tokens = postfix(node)
    try:
        result = _core._result_from_postfix(tokens, 0.0)
    except ValueError:
        return None
    row = np.zeros((1, 1))
    if not _core._real_on(result, row):
        return None
    value = float(np.frombuffer(_core._predict(result, row), dtype=np.float64)[0])
    return value if math.isfinite(value) else None


def folded(tokens):
    """Tokens with every operator whose operands read no variable replaced by
    one constant of its value (e^C, C*C, -C), where that value is real and
    finite."""

    def fold(node):
        if node[0] != "op":
            return node
        node = ("op", node[1], *(fold(child) for child in node[2:]))
        if _reads_variable(node) or not all(_is_real_param(c) for c in node[2:]):
            return node
        value = _constant_value(node)
        return node if value is None else _param(value)

    return postfix(fold(tree(tokens)))


def without_unit_factors(tokens, tolerance=1e-12):
    """Tokens with products by a constant within `tolerance` of 1 (relative)
    reduced to the other factor: what a scale of 2**k absorbed into a
    formula that needs none leaves behind."""

    def strip(node):
        if node[0] != "op":
            return node
        node = ("op", node[1], *(strip(child) for child in node[2:]))
        if node[1] == "Times":
            a, b = node[2:]
            if _is_real_param(b) and abs(b[1] - 1.0) <= tolerance:
                return a
            if _is_real_param(a) and abs(a[1] - 1.0) <= tolerance:
                return b
        if node[1] == "Divide" and _is_real_param(node[3]) and abs(node[3][1] - 1.0) <= tolerance:
            return node[2]
        return node

    return postfix(strip(tree(tokens)))
