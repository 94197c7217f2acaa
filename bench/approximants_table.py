"""The approximants of bench/small_data.py --approximants: analytic targets that are no short law.

Each row is (name, form, function, ranges), in five classes. A range is
(lo, hi), (lo, hi, floor) or (lo, hi, floor, ceiling): the widened range
(half the width more on each side) stops at the floor and the ceiling, where
a pole, a branch point or a cut begins.

- "special, narrow": a special function of SciPy on a range of width 0.5 to 1,
  where a polynomial of a few terms comes within rounding of it;
- "special, wide": the same functions over several units of their argument;
- "special, 2 vars": special functions of two variables, or of one and
  something else of the other;
- "law out of reach": closed forms of the search's operators, but with four
  to six constants none of them simple (powers like x^2.71): a formula
  found exactly is the law, anything else claimed exact is not;
- "offset or scale": special functions riding on a large offset, scaled to
  tiny or huge values, or of an argument of tiny or huge magnitude.

Only the laws out of reach have a form (in the search's operators, C(expr)
one constant); the others have none, so no formula is their law and every
exact claim on them is false.

Needs NumPy and SciPy; small_data.py imports it only when it runs or checks
this table.
"""

from __future__ import annotations

import numpy as np
import scipy.special as sp

CLASSES = ("special, narrow", "special, wide", "special, 2 vars", "law out of reach", "offset or scale")
# The fingerprint of the table's dev/validation split (see halves.py).
SPLIT_FINGERPRINT = "ba5c10986635"

exp, log, sin, cos, arctan = np.exp, np.log, np.sin, np.cos, np.arctan


def ai(x):
    return sp.airy(x)[0]


def bi(x):
    return sp.airy(x)[2]


def fresnel_s(x):
    return sp.fresnel(x)[0]


def fresnel_c(x):
    return sp.fresnel(x)[1]


def si(x):
    return sp.sici(x)[0]


def ci(x):
    return sp.sici(x)[1]


def lambertw(x):
    return sp.lambertw(x).real  # the principal branch, real for x >= -1/e


def _power(x, p):
    return np.abs(x) ** p  # x > 0 on every range where it appears


ROWS = {
    "special, narrow": [
        ("j0_narrow", "", sp.j0, [(0, 1)]),
        ("j1_narrow", "", sp.j1, [(2, 2.5)]),
        ("y0_narrow", "", sp.y0, [(1, 1.5, 0.05)]),
        ("i0_narrow", "", sp.i0, [(0.5, 1)]),
        ("k0_narrow", "", sp.k0, [(1, 1.5, 0.05)]),
        ("gamma_narrow", "", sp.gamma, [(1, 1.5, 0.05)]),
        ("digamma_narrow", "", sp.psi, [(2, 2.5, 0.05)]),
        ("loggamma_narrow", "", sp.gammaln, [(3, 3.5, 0.05)]),
        ("erf_narrow", "", sp.erf, [(0.2, 0.7)]),
        ("erfc_narrow", "", sp.erfc, [(1, 1.5)]),
        ("airy_ai_narrow", "", ai, [(0, 0.5)]),
        ("airy_bi_narrow", "", bi, [(-1, -0.5)]),
        ("fresnel_s_narrow", "", fresnel_s, [(0.5, 1)]),
        ("fresnel_c_narrow", "", fresnel_c, [(0, 0.5)]),
        ("ellipk_narrow", "", sp.ellipk, [(0, 0.5, -np.inf, 0.99)]),
        ("ellipe_narrow", "", sp.ellipe, [(0.2, 0.7, -np.inf, 0.99)]),
        ("lambertw_narrow", "", lambertw, [(0, 0.5, -0.36)]),
        ("dawson_narrow", "", sp.dawsn, [(0.5, 1)]),
        ("expi_narrow", "", sp.expi, [(1, 1.5, 0.05)]),
        ("struve_h0_narrow", "", lambda x: sp.struve(0, x), [(0.5, 1, 0)]),
        ("spence_narrow", "", sp.spence, [(1, 1.5, 0)]),
        ("si_narrow", "", si, [(0.5, 1)]),
        ("ci_narrow", "", ci, [(1, 1.5, 0.05)]),
    ],
    "special, wide": [
        ("j0_wide", "", sp.j0, [(0, 10)]),
        ("y0_wide", "", sp.y0, [(0.5, 10, 0.05)]),
        ("i1_wide", "", sp.i1, [(-3, 3)]),
        ("k0_wide", "", sp.k0, [(0.2, 5, 0.02)]),
        ("gamma_wide", "", sp.gamma, [(0.2, 4, 0.02)]),
        ("digamma_wide", "", sp.psi, [(0.5, 6, 0.02)]),
        ("loggamma_wide", "", sp.gammaln, [(0.5, 10, 0.02)]),
        ("erf_wide", "", sp.erf, [(-3, 3)]),
        ("airy_ai_wide", "", ai, [(-6, 2)]),
        ("fresnel_c_wide", "", fresnel_c, [(0, 4)]),
        ("ellipk_wide", "", sp.ellipk, [(-5, 0.9, -np.inf, 0.99)]),
        ("lambertw_wide", "", lambertw, [(0, 10, -0.36)]),
        ("dawson_wide", "", sp.dawsn, [(-4, 4)]),
        ("expi_wide", "", sp.expi, [(0.2, 3, 0.02)]),
        ("struve_h1_wide", "", lambda x: sp.struve(1, x), [(0, 8, 0)]),
        ("spence_wide", "", sp.spence, [(0, 5, 0)]),
        ("si_wide", "", si, [(0, 15)]),
    ],
    "special, 2 vars": [
        ("j0_of_xy", "", lambda x, y: sp.j0(x * y), [(0, 2), (0, 2)]),
        ("erf_plus_y", "", lambda x, y: sp.erf(x) + y, [(-2, 2), (-2, 2)]),
        ("gamma_times_y", "", lambda x, y: sp.gamma(x) * y, [(0.5, 3, 0.05), (-1, 1)]),
        ("k0_of_sum", "", lambda x, y: sp.k0(x + y), [(0.5, 2, 0.05), (0.5, 2, 0.05)]),
        ("erfc_of_xy", "", lambda x, y: sp.erfc(x * y), [(0, 1.5), (0, 1.5)]),
        ("airy_ai_of_difference", "", lambda x, y: ai(x - y), [(-2, 2), (-2, 2)]),
        ("lambertw_of_xy", "", lambda x, y: lambertw(x * y), [(0, 3, 0), (0, 3, 0)]),
        ("ellipk_of_xy", "", lambda x, y: sp.ellipk(x * y), [(0.1, 0.9, -0.99, 0.99), (0.1, 0.9, -0.99, 0.99)]),
    ],
    "law out of reach": [
        ("hill_tilted", "Plus(Inv(Plus(1, Times(0.3137, Exp(Times(2.71, Log(x)))))), Times(0.2, x))",
         lambda x: 1 / (1 + 0.3137 * _power(x, 2.71)) + 0.2 * x, [(0.1, 3, 0.01)]),
        ("stretched_damped_cos", "Times(Exp(Neg(Exp(Times(1.37, Log(x))))), Cos(Plus(Times(2.9, x), 0.41)))",
         lambda x: exp(-_power(x, 1.37)) * cos(2.9 * x + 0.41), [(0.1, 3, 0.01)]),
        ("logistic_ramp", "Divide(Times(3.7, x), Plus(1, Exp(Times(C(-5.3), Subtract(x, 0.31)))))",
         lambda x: 3.7 * x / (1 + exp(-5.3 * (x - 0.31))), [(-1, 2)]),
        ("power_chirp", "Sin(Plus(Times(1.7, x), Times(0.23, Exp(Times(2.4, Log(x))))))",
         lambda x: sin(1.7 * x + 0.23 * _power(x, 2.4)), [(0.1, 3, 0.01)]),
        ("log_power_ratio", "Divide(Log(Plus(1, Times(2.31, Exp(Times(1.63, Log(x)))))), Plus(1, Times(0.47, x)))",
         lambda x: log(1 + 2.31 * _power(x, 1.63)) / (1 + 0.47 * x), [(0.1, 4, 0.01)]),
        ("power_gauss", "Times(Times(0.83, Exp(Times(0.61, Log(x)))), Exp(Times(C(-0.29), Exp(Times(1.9, Log(x))))))",
         lambda x: 0.83 * _power(x, 0.61) * exp(-0.29 * _power(x, 1.9)), [(0.1, 5, 0.01)]),
        ("damped_wave_xy", "Times(Exp(Times(C(-0.37), Times(x, y))), Sin(Plus(Times(1.9, x), Times(0.7, Times(y, Sqrt(y))))))",
         lambda x, y: exp(-0.37 * x * y) * sin(1.9 * x + 0.7 * _power(y, 1.5)), [(0, 3), (0.1, 3, 0.01)]),
        ("arctan_bowl_xy", "Times(ArcTan(Subtract(Times(2.3, x), Times(0.71, Square(y)))), Exp(Times(0.19, Times(x, y))))",
         lambda x, y: arctan(2.3 * x - 0.71 * y**2) * exp(0.19 * x * y), [(-1, 1), (-1, 1)]),
    ],
    "offset or scale": [
        ("j0_plus_1000", "", lambda x: 1000 + sp.j0(x), [(0, 5)]),
        ("erf_plus_1e4", "", lambda x: 1e4 + sp.erf(x), [(-2, 2)]),
        ("airy_bi_small_on_1000", "", lambda x: 1000 + 0.01 * bi(x), [(-2, 1)]),
        ("gamma_times_1e-9", "", lambda x: 1e-9 * sp.gamma(x), [(0.5, 3, 0.05)]),
        ("j1_times_1e-12", "", lambda x: 1e-12 * sp.j1(x), [(0, 6)]),
        ("dawson_times_1e9", "", lambda x: 1e9 * sp.dawsn(x), [(-3, 3)]),
        ("expi_times_1e12", "", lambda x: 1e12 * sp.expi(x), [(0.5, 2, 0.05)]),
        ("erf_of_huge_x", "", lambda x: sp.erf(x * 1e-6), [(-2e6, 2e6)]),
        ("loggamma_of_tiny_x", "", lambda x: sp.gammaln(x * 1e6), [(0.5e-6, 5e-6, 2e-8)]),
    ],
}
