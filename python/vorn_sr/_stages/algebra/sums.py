"""Sums of terms as postfix tokens, in the two shapes the stages need: every
coefficient a constant to be refitted, or the simplest writing of a sum
whose coefficients are known."""

from __future__ import annotations


def fitted_sum_tokens(terms, coefficients):
    """Postfix tokens of c0 + c1*t1 + ... + ck*tk, every coefficient (c0
    first in ``coefficients``) a constant of its own, so that a refit moves
    them all."""
    tokens = []
    for n, (term, c) in enumerate(zip(terms, coefficients[1:])):
        tokens += term + [("param", float(c), 0.0), ("op", "Times", 2)]
        if n:
            tokens.append(("op", "Plus", 2))
    return tokens + [("param", float(coefficients[0]), 0.0), ("op", "Plus", 2)]


def simplest_sum_tokens(terms, coefficients, constant):
    """Postfix tokens of constant + sum of coefficient * term, unit
    coefficients left out and negative ones subtracted."""
    order = sorted(range(len(terms)), key=lambda k: coefficients[k] < 0)
    tokens = []
    for n, k in enumerate(order):
        c = coefficients[k]
        subtract = n > 0 and c < 0
        magnitude = -c if subtract else c
        term = list(terms[k])
        if magnitude != 1.0:
            term = term + [("param", float(magnitude), 0.0), ("op", "Times", 2)]
        tokens += term
        if n:
            tokens.append(("op", "Subtract" if subtract else "Plus", 2))
    if constant != 0.0:
        tokens += [("param", float(abs(constant)), 0.0), ("op", "Plus" if constant > 0 else "Subtract", 2)]
    return tokens
