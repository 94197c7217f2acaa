"""The operators of vorn_sr.sympy's conversion: what each one makes of its
operands' subformulas. A subformula is a Node, its SymPy expression together
with what the conversion knows of it: the engine's value where it reads no
variable (the engine's complex arithmetic, replayed here operation for
operation), whether it is real at every real input, and the sign of its zero
imaginary part; these decide which side of a branch cut Log, Sqrt and VORN
take in the expression."""

from __future__ import annotations

import math
from typing import Any, NamedTuple

# Operators whose value at real operands is real; anything else may leave the
# real axis and puts the expression under re().
REAL_OPERATORS = frozenset(
    {"Neg", "Inv", "Plus", "Times", "Subtract", "Divide", "Exp", "Sin", "Cos", "Tan", "ArcTan", "Square", "Cube"}
)
ARITY = {"VORN": 2, "Plus": 2, "Times": 2, "Subtract": 2, "Divide": 2}
ARITY.update({name: 1 for name in REAL_OPERATORS | {"Log", "Sqrt", "ArcSin", "ArcCos"} if name not in ARITY})

_VALUE_LIMIT = 1e15


# ---------------------------------------------------------------------------
# The engine's complex arithmetic on (re, im) pairs of floats, operation for
# operation, so that the sign of every zero comes out as it does there (the
# last bit of a value may differ where CPython's math functions differ from
# the C library's, e.g. hypot). It runs only on subformulas that read no
# variable, to learn which side of a cut the engine's Log and Sqrt take
# there; None stands for "undefined", as do values the engine rejects.

def _limit(z: tuple[float, float] | None) -> tuple[float, float] | None:
    if z is None or not (abs(z[0]) < _VALUE_LIMIT and abs(z[1]) < _VALUE_LIMIT):
        return None
    return z


def _mul(u, v):
    return (u[0] * v[0] - u[1] * v[1], u[1] * v[0] + u[0] * v[1])


def _div(u, v):
    if v[0] == 0.0 and v[1] == 0.0:
        return None
    n = v[0] * v[0] + v[1] * v[1]
    return ((u[0] * v[0] + u[1] * v[1]) / n, (u[1] * v[0] - u[0] * v[1]) / n)


def _ln(u):
    modulus = abs(u[0]) if u[1] == 0.0 else math.hypot(u[0], u[1])
    if modulus == 0.0:
        return None
    return (math.log(modulus), math.atan2(u[1], u[0]))


def _sqrt(u):
    if u[1] == 0.0:
        if math.copysign(1.0, u[0]) > 0:
            return (math.sqrt(u[0]), u[1])
        return (0.0, math.copysign(math.sqrt(-u[0]), u[1]))
    if u[0] == 0.0:
        t = math.sqrt(abs(u[1]) * 0.5)
        return (t, -t) if math.copysign(1.0, u[1]) < 0 else (t, t)
    r, theta = math.hypot(u[0], u[1]), math.atan2(u[1], u[0])
    return (math.sqrt(r) * math.cos(theta * 0.5), math.sqrt(r) * math.sin(theta * 0.5))


def _exp(u):
    try:
        m = math.exp(u[0])
    except OverflowError:
        return None
    if u[1] == 0.0:
        return (m, m * u[1])
    return (m * math.cos(u[1]), m * math.sin(u[1]))


def _sin(z):
    if z[1] == 0.0:
        return (math.sin(z[0]), math.cos(z[0]) * z[1])
    return (math.sin(z[0]) * math.cosh(z[1]), math.cos(z[0]) * math.sinh(z[1]))


def _cos(z):
    if z[1] == 0.0:
        return (math.cos(z[0]), -math.sin(z[0]) * z[1])
    return (math.cos(z[0]) * math.cosh(z[1]), -math.sin(z[0]) * math.sinh(z[1]))


def _square(z):
    return (z[0] * z[0] - z[1] * z[1], z[0] * z[1] + z[0] * z[1])


def _arc_log(z):
    one_minus_zz = ((z[1] * z[1] - z[0] * z[0]) + 1.0, 0.0 - (z[0] * z[1] + z[0] * z[1]))
    iz = _mul((0.0, 1.0), z)
    root = _sqrt(one_minus_zz)
    return _ln((iz[0] + root[0], iz[1] + root[1]))


def _arctan(z):
    w = _mul((0.0, 1.0), z)
    lower, upper = (1.0 - w[0], 0.0 - w[1]), (w[0] + 1.0, w[1] + 0.0)
    la, lb = _ln(lower), _ln(upper)
    if la is None or lb is None:
        return None
    d = (la[0] - lb[0], la[1] - lb[1])
    return (0.0 * d[0] - 0.5 * d[1], 0.5 * d[0] + 0.0 * d[1])


def _apply(name: str, a, b=None):
    """The engine's value of one operator, or None where it is undefined."""
    try:
        if name == "Neg":
            return (-a[0], -a[1])
        if name == "Inv":
            return _div((1.0, 0.0), a)
        if name == "Plus":
            return (a[0] + b[0], a[1] + b[1])
        if name == "Subtract":
            return (a[0] - b[0], a[1] - b[1])
        if name == "Times":
            return _mul(a, b)
        if name == "Divide":
            return _div(a, b)
        if name == "Exp":
            return _exp(a)
        if name == "Log":
            return _ln(a)
        if name == "Sqrt":
            return _sqrt(a)
        if name == "Sin":
            return _sin(a)
        if name == "Cos":
            return _cos(a)
        if name == "Tan":
            c = _cos(a)
            return None if c == (0.0, 0.0) else _div(_sin(a), c)
        if name == "ArcSin":
            lg = _arc_log(a)
            return None if lg is None else _mul((-0.0, -1.0), lg)
        if name == "ArcCos":
            lg = _arc_log(a)
            if lg is None:
                return None
            il = _mul((0.0, 1.0), lg)
            return (1.5707963267948966 + il[0], 0.0 + il[1])
        if name == "ArcTan":
            return _arctan(a)
        if name == "Square":
            return _square(a)
        if name == "Cube":
            return _mul(_square(a), a)
        if name == "VORN":
            e, lg = _exp(a), _ln(b)
            return None if e is None or lg is None else (e[0] - lg[0], e[1] - lg[1])
    except (OverflowError, ValueError, ZeroDivisionError):
        # Where C++ arithmetic gives an infinity or NaN, which the engine
        # then rejects, Python raises.
        return None
    raise AssertionError(name)


# The sign of a zero imaginary part, as +1.0 or -1.0, or None when it is not
# known. Sums and products of zeros follow IEEE rules: +0 + (±0) is +0, -0 + -0
# is -0, and a product's sign is the product of its factors' signs.

def _flip(s: float | None) -> float | None:
    return None if s is None else -s


def _times(s: float | None, t: float | None) -> float | None:
    return None if s is None or t is None else s * t


def _plus(s: float | None, t: float | None) -> float | None:
    if s == 1.0 or t == 1.0:
        return 1.0
    return -1.0 if s == t == -1.0 else None


class Node(NamedTuple):
    """One subformula during the conversion."""

    expr: Any
    # The engine's value when the subformula reads no variable (or every
    # variable reads 0), else None.
    value: tuple[float, float] | None
    # Real at every real input: only real leaves and operators in
    # REAL_OPERATORS below it.
    real: bool
    # The sign of the engine's zero imaginary part where the subformula is
    # real, when that sign is the same at every input; else None.
    sign: float | None


def constant_node(expr: Any, value: tuple[float, float], real: bool) -> Node:
    return Node(expr, value, real, math.copysign(1.0, value[1]) if value[1] == 0.0 else None)


def _static_sign(name: str, a: Node, b: Node | None) -> float | None:
    """The zero imaginary part's sign of a real operator at real operands,
    where the engine's arithmetic fixes it whatever the inputs are."""
    re_a = None if a.value is None else math.copysign(1.0, a.value[0])
    re_b = None if b is None or b.value is None else math.copysign(1.0, b.value[0])
    if name == "Neg":
        return _flip(a.sign)
    if name == "Plus":
        return _plus(a.sign, b.sign)
    if name == "Subtract":
        return _plus(a.sign, _flip(b.sign))
    if name in ("Exp", "Cube"):
        # exp(re) * im, and re*im*re + re*re*im: the factors besides im are
        # positive or come in pairs.
        return a.sign
    if name == "ArcTan":
        # Both logarithms have the same modulus, so the imaginary part is
        # 0.5 * (+0) plus a zero: +0 always.
        return 1.0
    if name == "Times":
        return _plus(_times(a.sign, re_b), _times(re_a, b.sign))
    if name == "Divide":
        return _plus(_times(a.sign, re_b), _flip(_times(re_a, b.sign)))
    if name == "Inv":
        # Divide with a = 1 + 0i.
        return _plus(re_a, _flip(a.sign))
    # Square, Sin, Cos, Tan: the sign follows the sign of a real part.
    return None


def operator_node(sp: Any, name: str, a: Node, b: Node | None = None, real: bool = False) -> Node:
    if a.value is not None and (b is None or b.value is not None):
        value = _limit(_apply(name, a.value, None if b is None else b.value))
    else:
        value = None
    real = name in REAL_OPERATORS and a.real and (b is None or b.real)
    if value is not None and value[1] == 0.0:
        sign = math.copysign(1.0, value[1])
    elif value is None and real:
        sign = _static_sign(name, a, b)
    else:
        sign = None

    def side(function: Any, u: Node) -> Any:
        # At a negative u with a -0 imaginary part the engine takes the lower
        # side of the cut, the conjugate of SymPy's value; where u is positive
        # the value is real and the conjugate changes nothing.
        return sp.conjugate(function(u.expr)) if u.sign == -1.0 and not real else function(u.expr)

    x = a.expr
    y = None if b is None else b.expr
    # Log, Sqrt and the logarithm in VORN take the engine's side of the cut.
    builders = {
        "Neg": lambda: -x,
        "Inv": lambda: 1 / x,
        "Plus": lambda: x + y,
        "Times": lambda: x * y,
        "Subtract": lambda: x - y,
        "Divide": lambda: x / y,
        "Exp": lambda: sp.exp(x),
        "Log": lambda: side(sp.log, a),
        "Sqrt": lambda: side(sp.sqrt, a),
        "Sin": lambda: sp.sin(x),
        "Cos": lambda: sp.cos(x),
        "Tan": lambda: sp.tan(x),
        "ArcSin": lambda: sp.asin(x),
        "ArcCos": lambda: sp.acos(x),
        "ArcTan": lambda: sp.atan(x),
        "Square": lambda: x**2,
        "Cube": lambda: x**3,
        "VORN": lambda: sp.exp(x) - side(sp.log, b),
    }
    expr = builders[name]()
    return Node(expr, value, real, sign)
