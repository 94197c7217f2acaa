"""Export of search results as SymPy expressions.

``to_sympy(result)`` rebuilds a result's formula operator by operator:
Plus, Times, Subtract and Divide become ``+ * - /``, Neg and Inv ``-a`` and
``1/a``, Square and Cube ``a**2`` and ``a**3``, Exp, Log, Sqrt, Sin, Cos, Tan,
ArcSin, ArcCos and ArcTan SymPy's ``exp``, ``log``, ``sqrt``, ``sin``,
``cos``, ``tan``, ``asin``, ``acos`` and ``atan``, and VORN(a, b) becomes
``exp(a) - log(b)``. Input k is the real symbol ``x<k>`` (or the k-th of
``feature_names``), fitted constants are SymPy Floats holding the fitted
double exactly, and the named constants are SymPy's exact ``0``, ``1``, ``I``,
``pi`` and ``E``.

The value of a formula is the real part of its value in complex arithmetic.
The export says so only where it matters: a formula built from real
constants, the variables and the operators that map reals to reals (Plus,
Times, Subtract, Divide, Neg, Inv, Exp, Sin, Cos, Tan, ArcTan, Square, Cube)
comes back as it is; one that uses Log, Sqrt, ArcSin, ArcCos, VORN or a
non-real constant comes back wrapped in an unevaluated ``re(...)``, unless
SymPy itself proves the expression real (``log(x0**2 + 1)``, say).

Branches. The engine's functions are the principal branches SymPy also
uses: ``log`` with its imaginary part in (-pi, pi], ``sqrt`` with a
non-negative real part, ``asin`` as ``-i log(iz + sqrt(1 - z**2))``, ``acos``
as ``pi/2 - asin``, ``atan`` as ``(i/2)(log(1 - iz) - log(1 + iz))``. ArcSin,
ArcCos and ArcTan agree with SymPy everywhere, on their cuts too
(``asin(2)`` is ``pi/2 - 1.3170i`` in both). Log, Sqrt and the logarithm in
VORN differ on the negative real axis: the engine computes with signed zeros,
as IEEE complex arithmetic does, and at a negative number whose zero
imaginary part is -0 (``Neg(v_{0})`` at v_{0} = 2 is -2 - 0i) it takes the
lower side of the cut, ``log|u| - i*pi`` and ``-i*sqrt(|u|)``, the complex
conjugates of SymPy's ``log|u| + i*pi`` and ``i*sqrt(|u|)``.

The export follows the engine there wherever the sign of that zero does not
depend on the inputs, and writes ``conjugate(log(u))`` or
``conjugate(sqrt(u))`` where it is -0 (both equal SymPy's plain function
wherever u is positive). That covers every subformula that reads no
variable, whose value is known, and every argument built from the variables
with Neg, Plus, Subtract, Exp, Cube and ArcTan and with products and
quotients involving such constants: ``ArcTan(Sqrt(Neg(v_{0})))`` becomes
``re(atan(conjugate(sqrt(-x0))))``, which is -pi/2 at x0 > 1 as in the
engine. (Directly under the final ``re`` a conjugate changes nothing and is
left out.) Where the sign follows the sign of some value (the
engine's ``Inv(x)``, ``Square(x)``, ``Sin(x)`` of a real x carry -0 exactly
where x, x or cos(x) is negative) the export uses SymPy's branch. That changes
the imaginary part of the subformula only, so the value still agrees unless
that imaginary part reaches the real part later: multiplied by another
non-real value, or landing on the cut of a later function, as in
``ArcTan(Sqrt(Inv(v_{0})))`` at -1 < v_{0} < 0, where the engine gives -pi/2
and the export pi/2. Independently of signed zeros, a value that should lie
exactly on a cut but carries a rounding error in the engine (``Tan`` of
``ArcSin(v_{0})`` at |v_{0}| > 1, say) takes the side its rounding error
points to, while SymPy's exact value lies on the cut itself.

Domains. The engine treats a formula as undefined (NaN) wherever a division
by zero, a logarithm of zero or a pole of Tan or ArcTan occurs, and wherever
an intermediate value reaches 1e15 in either part. The SymPy expression
carries no such restriction; on the engine's domain the two agree.

Constants. ``recognize_constant`` describes a number by a formula in its one
variable read at 0, and its answers know it: for them ``to_sympy`` gives that
number exactly, as ``constant_to_sympy`` does for any result:
``to_sympy(Searcher().recognize_constant(math.pi))`` is ``pi``. With every
value known the conversion follows the engine's side of every cut. The
formula itself, as a function of x0, is ``to_sympy`` of the same tokens from
any other search.

SymPy is an optional dependency (``pip install 'vorn_sr[sympy]'``); this
module imports it only when a function is called.
"""

from __future__ import annotations

import importlib
import math
from collections.abc import Sequence
from fractions import Fraction
from typing import Any

from vorn_sr._core import SearchResult
from vorn_sr._sympy_convert import ARITY, Node, constant_node, operator_node

__all__ = ["to_sympy", "constant_to_sympy"]


def _import_sympy() -> Any:
    try:
        # Absolute import of the real package: this module's own name is
        # vorn_sr.sympy, never the top-level "sympy".
        return importlib.import_module("sympy")
    except ImportError as exc:
        raise ImportError("vorn_sr.sympy needs SymPy: pip install 'vorn_sr[sympy]'") from exc


def _float(sp: Any, value: float) -> Any:
    # Float(x, 17) converts the double's binary value exactly (17 significant
    # digits are 60 bits, more than the double's 53) and prints 17 digits,
    # which is what it takes for every double to read back as itself, so
    # neither the expression nor any code printed from it loses a digit.
    # (Float(x) alone keeps the bits too but prints only 15 digits.)
    if math.isinf(value):
        return sp.oo if value > 0 else -sp.oo
    return sp.Float(value, 17)


def _complex_value(sp: Any, re: float, im: float) -> Any:
    if im == 0.0:
        return _float(sp, re)
    if re == 0.0:
        return _float(sp, im) * sp.I
    return _float(sp, re) + _float(sp, im) * sp.I


def _named_constants(sp: Any) -> dict[str, Any]:
    # The engine's registry names 0 and 1 by their digits; the spelled-out
    # names are accepted too.
    return {"Zero": sp.S.Zero, "0": sp.S.Zero, "One": sp.S.One, "1": sp.S.One, "I": sp.I, "Pi": sp.pi, "E": sp.E}


def _variable_names(feature_names: Any, used: int) -> list[str]:
    if feature_names is None:
        return [f"x{k}" for k in range(used)]
    if isinstance(feature_names, (str, bytes)):
        raise TypeError("feature_names must be a sequence of str, not a single string")
    try:
        names = list(feature_names)
    except TypeError:
        raise TypeError(f"feature_names must be a sequence of str, not {type(feature_names).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"feature_names must hold str, got {type(name).__name__}: {name!r}")
    if len(names) < used:
        raise ValueError(f"the formula reads input {used - 1}, so feature_names needs {used} names, not {len(names)}")
    if len(set(names[:used])) != used:
        raise ValueError("feature_names must not repeat a name: two inputs would become one symbol")
    return names[:used]


def _convert(
    sp: Any, result: Any, feature_names: Any, at_zero: bool, positive: Sequence[bool] = (), real: bool = False
) -> Any:
    """The formula of `result` as a SymPy expression.

    With `at_zero` every variable reads 0, and the whole formula is a constant
    whose branches can be followed as the engine takes them. Input k is a
    positive symbol where positive[k] says so. With `real` the formula is
    known to stay real wherever it is used (on its data): no re() and no
    conjugates, which only tell the cuts' sides apart.
    """
    if not isinstance(result, SearchResult):
        raise TypeError(f"expected a vorn_sr.SearchResult, got {type(result).__name__}")
    tokens = result._postfix()
    used = 1 + max((token[1] for token in tokens if token[0] == "var"), default=-1)
    names = [] if at_zero else _variable_names(feature_names, used)
    symbols = [
        sp.Symbol(name, positive=True) if k < len(positive) and positive[k] else sp.Symbol(name, real=True)
        for k, name in enumerate(names)
    ]
    named = _named_constants(sp)

    stack: list[Node] = []
    for token in tokens:
        kind = token[0]
        if kind == "var":
            if at_zero:
                stack.append(constant_node(sp.S.Zero, (0.0, 0.0), True))
            else:
                # The engine widens an input x to x + 0i.
                stack.append(Node(symbols[token[1]], None, True, 1.0))
        elif kind == "param":
            re, im = float(token[1]), float(token[2])
            simple = _simple_rational(sp, re) if real and im == 0.0 else None
            stack.append(constant_node(_complex_value(sp, re, im) if simple is None else simple, (re, im), im == 0.0))
        elif kind == "real":
            value = float(token[1])
            # An integral fixed constant is that integer exactly.
            expr = sp.Integer(int(value)) if value.is_integer() else _float(sp, value)
            stack.append(constant_node(expr, (value, 0.0), True))
        elif kind == "const":
            name, re, im = token[1], float(token[2]), float(token[3])
            expr = named.get(name)
            if expr is None:
                expr = _complex_value(sp, re, im)
            stack.append(constant_node(expr, (re, im), im == 0.0))
        elif kind == "op":
            name, arity = token[1], token[2]
            if ARITY.get(name) != arity:
                raise ValueError(f"unknown operator {name!r} of arity {arity} in {result.formula}")
            if len(stack) < arity:
                raise ValueError(f"malformed formula {result.formula}: {name} lacks operands")
            operands = stack[len(stack) - arity:]
            del stack[len(stack) - arity:]
            stack.append(operator_node(sp, name, *operands, real=real))
        else:
            raise ValueError(f"unknown token {token!r} in {result.formula}")
    if len(stack) != 1:
        raise ValueError(f"malformed formula {result.formula}: {len(stack)} values left")
    top = stack[0]
    if real or top.real or top.expr.is_extended_real:
        return top.expr
    expr = _without_outer_conjugates(sp, top.expr)
    # A number's real part is worth evaluating; a formula's stays unevaluated,
    # since SymPy would rewrite re(sqrt(x)) into atan2 and Abs.
    return sp.re(expr, evaluate=not expr.free_symbols)


def _simple_rational(sp: Any, value: float) -> Any:
    """SymPy's exact p/q (q up to 12) where a fitted constant lies within
    rounding of it (0.49999999999999994 is 1/2), else None."""
    # From 2**53 on every double is a whole number: such a constant is
    # written as the Float it is, not as an integer of hundreds of digits.
    if not math.isfinite(value) or abs(value) >= 2.0**53:
        return None
    simple = Fraction(value).limit_denominator(12)
    # Relative to the value alone: a constant of 1e-200 is a constant of the
    # formula, not rounding noise of 0.
    if abs(float(simple) - value) > 1e-12 * abs(value):
        return None
    return sp.Rational(simple.numerator, simple.denominator)


def _without_outer_conjugates(sp: Any, expr: Any) -> Any:
    """`expr` with the conjugates that cannot change its real part removed:
    re(conjugate(z)) is re(z), re is additive, and re(c*z) is c*re(z) for a
    real c."""
    if isinstance(expr, sp.conjugate):
        return _without_outer_conjugates(sp, expr.args[0])
    if expr.is_Add:
        return sp.Add(*(_without_outer_conjugates(sp, term) for term in expr.args))
    if expr.is_Mul:
        factors = list(expr.args)
        nonreal = [k for k, factor in enumerate(factors) if not factor.is_extended_real]
        if len(nonreal) == 1:
            factors[nonreal[0]] = _without_outer_conjugates(sp, factors[nonreal[0]])
            return sp.Mul(*factors)
    return expr


def to_sympy(result: SearchResult, feature_names: Sequence[str] | None = None) -> Any:
    """The formula of `result` as a SymPy expression in real symbols.

    Input k becomes the symbol ``x<k>`` (``sympy.Symbol("x0", real=True)``
    and so on), or ``feature_names[k]`` when names are given; they must be
    strings, distinct, and cover every input the formula reads (ValueError
    or TypeError otherwise). A `result` that is not a SearchResult raises
    TypeError, a missing SymPy ImportError. See the module documentation for
    how complex intermediate values and branch cuts are handled.

    An answer of ``recognize_constant`` stands for one number, the formula
    read with its variable at 0; for it the result is that number, exact and
    simplified (:func:`constant_to_sympy`): ``pi`` for ``math.pi``.
    """
    sp = _import_sympy()
    if isinstance(result, SearchResult) and result._is_constant:
        return constant_to_sympy(result)
    return _convert(sp, result, feature_names, False)


def to_sympy_on_data(result: SearchResult, feature_names: Sequence[str] | None, positive: Sequence[bool],
                     real: bool) -> Any:
    """to_sympy for a fitted model that knows its data: input k is a
    positive symbol where every training value was positive, and with
    `real` (every value the formula computes on the training rows is real)
    the expression is the formula itself, not its real part, with each
    constant that lies within rounding of a simple fraction written as it."""
    sp = _import_sympy()
    if isinstance(result, SearchResult) and result._is_constant:
        return constant_to_sympy(result)
    return _convert(sp, result, feature_names, False, positive, real)


def constant_to_sympy(result: SearchResult) -> Any:
    """The exact number a `recognize_constant` result stands for.

    Every variable reads 0, as in ``recognize_constant``; the value is
    simplified, so ``ArcCos(Neg(Exp(v_{0})))`` gives ``pi``. Fitted constants
    stay Floats.
    """
    sp = _import_sympy()
    return sp.simplify(_convert(sp, result, None, True))
