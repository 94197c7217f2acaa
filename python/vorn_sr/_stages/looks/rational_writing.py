"""A law of sums of monomials written as postfix tokens in its shortest form:
a sum with its common monomial pulled out, a quotient scaled so that most
coefficients are 1, differences rather than negative coefficients, and the
sines and cosines of dimensionless groups written back over the columns."""

from __future__ import annotations

from fractions import Fraction

import numpy as np

from vorn_sr._stages.algebra.monomials import monomial_tokens
from vorn_sr._stages.looks.sparse import simple_fraction


def _plain_sum_tokens(terms):
    """A term of coefficient -1 (or negative) after the first is subtracted:
    x - y, not x + (-1)*y. A positive term goes first where there is one."""
    terms = sorted(terms, key=lambda t: t[0] < 0)
    tokens = []
    for n, (c, v) in enumerate(terms):
        monomial = monomial_tokens([Fraction(int(e)) for e in v])
        subtract = n > 0 and c < 0 and monomial is not None
        if subtract:
            c = -c
        if monomial is None:
            tokens.append(("param", c, 0.0))
        elif c == 1.0:
            tokens += monomial
        else:
            tokens += monomial + [("param", c, 0.0), ("op", "Times", 2)]
        if n:
            tokens.append(("op", "Subtract" if subtract else "Plus", 2))
    return tokens


def _sum_tokens(terms):
    """Postfix tokens of the sum, with the monomial common to all its terms
    pulled out when that is shorter: s*(1.3*s - 0.4), not 1.3*s**2 - 0.4*s."""
    plain = _plain_sum_tokens(terms)
    if len(terms) < 2:
        return plain
    vectors = np.array([v for _, v in terms])
    low, high = vectors.min(axis=0), vectors.max(axis=0)
    common = np.where(low > 0, low, np.where(high < 0, high, 0))
    if not np.any(common):
        return plain
    factor = monomial_tokens([Fraction(int(e)) for e in common])
    factored = factor + _plain_sum_tokens([(c, v - common) for c, v in terms]) + [("op", "Times", 2)]
    return factored if len(factored) < len(plain) else plain


def tokens(law):
    """Postfix tokens of a law from find(): the sum of its numerator terms
    over the anchor when the denominator is the anchor alone, else the
    quotient of the two sums, scaled so that as many coefficients as can
    be are 1 ((s + 0.5)/(s + 2), not (2 + 4*s)/(8 + 4*s))."""
    numerator, denominator = law
    if len(denominator) == 1:
        anchor = denominator[0][1]
        return _sum_tokens([(c, v - anchor) for c, v in numerator])
    numerator, denominator = _most_ones(numerator, denominator)
    if len(numerator) == 1 and numerator[0][0] == 1.0 and not np.any(numerator[0][1]):
        return _sum_tokens(denominator) + [("op", "Inv", 1)]
    return _sum_tokens(numerator) + _sum_tokens(denominator) + [("op", "Divide", 2)]


def _most_ones(numerator, denominator):
    """The quotient's terms divided by the coefficient that, as divisor,
    gives the fewest tokens (the quotient is the same): most coefficients
    become 1 and drop out."""

    def scaled(terms, scale):
        return [(1.0 if abs(c / scale - 1.0) <= 1e-12 else c / scale, v) for c, v in terms]

    def length(scale):
        return len(_sum_tokens(scaled(numerator, scale))) + len(_sum_tokens(scaled(denominator, scale)))

    scale = min((c for c, _ in denominator + numerator if c != 0.0), key=length, default=1.0)
    return scaled(numerator, scale), scaled(denominator, scale)


def snapped(law):
    """The law with each coefficient that lies within 1e-9 of a fraction of
    small denominator made that fraction (1/2 rather than 0.4999999999998)."""

    def snap(c):
        simple = simple_fraction(c)
        return c if simple is None else float(simple)

    numerator, denominator = law
    return [(snap(c), v) for c, v in numerator], [(snap(c), v) for c, v in denominator]


def waves_rewritten(postfix, n, groups):
    """Tokens over the columns and the groups' sines and cosines (columns n,
    n+1 for the first group, ...) as tokens over the columns alone."""
    out = []
    for token in postfix:
        if token[0] == "var" and token[1] >= n:
            group, wave = divmod(token[1] - n, 2)
            out += monomial_tokens(groups[group]) + [("op", ("Sin", "Cos")[wave], 1)]
        else:
            out.append(token)
    return out
