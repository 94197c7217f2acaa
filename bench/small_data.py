"""Small data: exact recovery of short laws from 20 rows, and no exact claims without a law.

Part one (the default): the sixty laws of this file's table, in one and two
variables, in five classes: "polynomial" (degree 3 to 9 with every term, some
with other coefficients than 1, and in two variables), "sum of terms" (2 to 4
short terms with constants inside them), "fractional power", "product" and
"rational". Each law carries the shortest form we know in the search's
operators, and its complexity is that form's postfix token count (every
variable, constant and operator one token), as vorn_sr's result_.complexity
counts. Each law is sampled --samples times (default 5), the seed taken from
the law's name and the sample's index: uniform training rows on the law's
ranges (one-variable laws at --rows, default 20; two-variable laws at
--rows-2d, default 20,50,100, the smaller sets the first rows of the larger),
1000 fresh rows on the same ranges and 1000 on the ranges widened by half
their width on each side (a variable of a root, a log or a pole has a floor
the widening stops at). A run recovers the law when NMSE = mean((pred -
y)^2) / var(y) is below 1e-10 on both fresh sets (a non-finite prediction is
an NMSE of inf).

Part two (--non-laws, instead of part one): --non-law-count smooth targets
without a short law (default 200, the four kinds in turn): sums of 3 to 6
Gaussian bumps in one and in two variables, cubic splines through 6 to 10
random knots (scipy.interpolate.CubicSpline), and the table's laws with
Gaussian noise of 1% of the targets' spread, all on 20 rows, at the budget
--non-law-time (default 2 s). None of them should be reported exact_ == True.

Part three (--approximants, instead of part one): the 65 analytic targets of
bench/approximants_table.py that are no short law, in five classes: special
functions of SciPy (Bessel, gamma, digamma, log-gamma, erf, Airy, Fresnel,
elliptic integrals, Lambert W, Dawson, Ei, Struve, Spence, Si/Ci) on
ranges of width 0.5 to 1 ("special, narrow", where a polynomial of a few
terms comes within rounding of them) and over several units ("special,
wide"); special functions of two variables ("special, 2 vars"); closed
forms of the search's operators with constants such as x^2.71 and 0.3137
that no short search reaches ("law out of reach"); and special functions on
a large offset, scaled to 1e-12 or 1e12, or of an argument near 1e-6 or 1e6
("offset or scale"). Each is sampled at --approximant-rows (default
20,200,2000, the smaller sets the first rows of the larger), --samples
times (default 1 here), and judged on 1000 fresh rows and 1000 of the
widened range as in part one. None of them should be reported exact_ ==
True, except a law out of reach that comes back as itself (NMSE below 1e-10
on both fresh sets): every other claim is a false exact claim, whatever its
error, since a polynomial of degree 9 fitted to sin on [0, 0.5] stays far
below 1e-10 on the widened range too.

Halves: every table (the laws, the approximants) is split once for all into
a "dev" half, on which settings may be tuned, and a "validation" half, which
only confirms them; the split goes by a hash of the name within each class
and number of variables (see halves.py), and --check says whether it is
still the one fixed. --half dev|validation|both (default both) runs one half
or both; the summaries count each half apart. A non-law is in its law's half
when it is a noisy law, otherwise in the half its name's hash picks.

Methods (--methods, comma separated, default vorn):
  vorn         VornRegressor(max_time=T), the installed default strategy
  vorn-levels  VornRegressor(strategy="levels", max_time=T)
  pyoperon     pyoperon.sklearn.SymbolicRegressor(max_time=T, n_threads=1,
               random_state=<sample seed>), otherwise its defaults (T rounded
               to whole seconds, which is what it takes); used with 0.6.2
The parent draws every data set once (NumPy, SciPy) and hands the same arrays
to every method. Each fit runs in its own subprocess with OMP_NUM_THREADS=1
and the parent's environment (so PYTHONPATH=$PWD/python runs the checkout's
package); a run that outlives 3 x budget + 30 s (--timeout) is killed and
counts as failed.

Run (from the checkout; children inherit the niceness):

    OMP_NUM_THREADS=1 nice -n 10 /work/venv/bin/python bench/small_data.py \\
        --max-time 10 --jobs 2 --json small.json
    OMP_NUM_THREADS=1 nice -n 10 /work/venv/bin/python bench/small_data.py \\
        --non-laws --jobs 2 --json small_non_laws.json
    # with the peer: --methods vorn,pyoperon --peer-python /work/peers-venv/bin/python
    OMP_NUM_THREADS=1 nice -n 10 /work/venv/bin/python bench/small_data.py \\
        --approximants --max-time 10 --jobs 2 --json approx.json
    python bench/small_data.py --check     # every law finite on its ranges and equal to its form; the split
    python bench/small_data.py --list      # the table, with each law's half
    python bench/small_data.py --approximants --check   # the same for the approximants

Part one is 34 one-variable laws x 5 samples + 26 two-variable laws x 3 row
counts x 5 samples = 560 subprocesses per method. A child spends about 2 s
besides its fit (imports, SymPy for the formula), and a fit that finds no
law uses its whole budget: at --max-time 10 with --jobs 2 at most 560 x 12 /
2 s = 56 minutes per method, less by the laws found early. Part two: 200 x
(2 + 2) s / 2 = about 7 minutes per method. Part three: 65 targets x 3 row
counts = 195 subprocesses, at --max-time 10 with --jobs 2 at most 195 x 12 /
2 s = 20 minutes per method.

Other options: --filter SUBSTR[,SUBSTR...] (targets whose name contains one), --jobs N
(default 1), --vorn-python, --peer-python (default this interpreter), --json
PATH (every raw result), --formula-width N.

Output: one line per law x rows x sample x method (status, fit seconds, NMSE
on the fresh and on the widened rows, recovered, exact_ as the estimator
reports it, chosen complexity / the law's own, the formula); then per method
the recovery per class and overall, also by row count, the median fit time of
the recovered runs, each law's recoveries, and the false exact claims (exact_
True, law not recovered), each also per half. With --non-laws, the exact_
claims per kind and per half. With --approximants, per method: the false
exact claims per class, per half and overall, each by row count, the median
NMSE on the fresh rows, and every false claim with its formula.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import os
import re
import statistics
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass
from typing import Callable

import numpy as np

import halves
from _child import run_isolated, timed_fit

METHODS = ("vorn", "vorn-levels", "pyoperon")
RECOVERED_NMSE = 1e-10
N_FRESH = 1000
NAMES = ("x", "y")

exp, log, sqrt, sin, cos, arctan, pi = np.exp, np.log, np.sqrt, np.sin, np.cos, np.arctan, math.pi


@dataclass(frozen=True)
class Law:
    name: str
    kind: str  # the class of the law
    form: str  # its shortest known form in the search's operators; C(expr) is one constant
    f: Callable
    ranges: tuple  # (lo, hi), (lo, hi, floor) or (lo, hi, floor, ceiling) of the widened range, per variable

    @property
    def n_vars(self):
        return len(self.ranges)

    @property
    def complexity(self):
        return len(re.findall(r"[A-Za-z_]\w*|\d+\.?\d*", re.sub(r"C\([^()]*\)", "C", self.form)))

    def bounds(self, widened=False):
        lo = np.array([r[0] for r in self.ranges], dtype=float)
        hi = np.array([r[1] for r in self.ranges], dtype=float)
        if widened:
            floor = np.array([r[2] if len(r) > 2 else -np.inf for r in self.ranges])
            ceiling = np.array([r[3] if len(r) > 3 else np.inf for r in self.ranges])
            lo, hi = np.maximum(lo - (hi - lo) / 2, floor), np.minimum(hi + (hi - lo) / 2, ceiling)
        return lo, hi

    def __call__(self, X):
        return self.f(*X.T)


def _laws(kind, *rows):
    return [Law(name, kind, form, f, tuple(ranges)) for name, form, f, ranges in rows]


# The usual ranges; POS's floor keeps the widened range of a root or a log positive.
U, P, POS = [(-1, 1)], [(0, 4)], [(0.1, 4, 0.02)]
U2 = U * 2
# The polynomials' forms are factored where that is shorter than the sum of
# powers: x + ... + x^8 = (x + x^2)(x^2 + 1)(1 + x^4) is 15 tokens, the sum of
# powers 32, Horner's form 29.
LAWS = _laws(
    "polynomial",
    ("poly3", "Plus(Cube(x), Plus(x, Square(x)))", lambda x: x**3 + x**2 + x, U),
    ("poly4", "Times(Plus(x, Square(x)), Plus(Square(x), 1))", lambda x: x**4 + x**3 + x**2 + x, U),
    ("poly5", "Times(x, Plus(Times(Plus(x, Square(x)), Plus(Square(x), 1)), 1))",
     lambda x: x**5 + x**4 + x**3 + x**2 + x, U),
    ("poly6", "Times(Plus(Cube(x), Plus(x, Square(x))), Plus(1, Cube(x)))", lambda x: sum(x**k for k in range(1, 7)), U),
    ("poly7", "Times(x, Plus(1, Times(Plus(Cube(x), Plus(x, Square(x))), Plus(1, Cube(x)))))",
     lambda x: sum(x**k for k in range(1, 8)), U),
    ("poly8", "Times(Times(Plus(x, Square(x)), Plus(Square(x), 1)), Plus(1, Square(Square(x))))",
     lambda x: sum(x**k for k in range(1, 9)), U),
    ("poly9", "Times(Plus(Cube(x), Plus(x, Square(x))), Plus(1, Times(Cube(x), Plus(1, Cube(x)))))",
     lambda x: sum(x**k for k in range(1, 10)), U),
    ("poly4_coef", "Times(x, Plus(Times(Square(x), Subtract(Times(2, x), 1)), 3))", lambda x: 2 * x**4 - x**3 + 3 * x, U),
    ("poly3_coef", "Subtract(Times(x, Plus(Times(x, Subtract(Times(1.7, x), 0.6)), 2.2)), 0.9)",
     lambda x: 1.7 * x**3 - 0.6 * x**2 + 2.2 * x - 0.9, [(-2, 2)]),
    ("poly5_coef", "Times(x, Plus(Times(Square(x), Subtract(Times(3, Square(x)), 2)), 1))",
     lambda x: 3 * x**5 - 2 * x**3 + x, U),
    ("poly_x2y_y3", "Times(y, Subtract(Square(x), Divide(Square(y), 3)))", lambda x, y: x**2 * y - y**3 / 3, U2),
    ("poly_x4_y2", "Plus(Times(Cube(x), Subtract(x, 1)), Times(y, Subtract(Divide(y, 2), 1)))",
     lambda x, y: x**4 - x**3 + y**2 / 2 - y, U2),
    ("poly_xy_x2_y", "Plus(Times(x, Plus(x, y)), y)", lambda x, y: x * y + x**2 + y, U2),
    ("poly_x3y_y2_x", "Plus(Times(y, Subtract(Cube(x), y)), Times(2, x))", lambda x, y: x**3 * y - y**2 + 2 * x, U2),
    ("poly_x2y2_x_y", "Plus(Square(Times(x, y)), Subtract(x, y))", lambda x, y: (x * y) ** 2 + x - y, U2),
    ("poly_x2y3_coef", "Plus(Times(Times(x, y), Subtract(Times(2.5, Times(x, Square(y))), 1.5)), 0.5)",
     lambda x, y: 2.5 * x**2 * y**3 - 1.5 * x * y + 0.5, U2),
) + _laws(
    "sum of terms",
    ("exp_plus_sin", "Plus(Times(1.5, Exp(x)), Times(0.7, Sin(y)))", lambda x, y: 1.5 * exp(x) + 0.7 * sin(y), U2),
    ("log_plus_sqrt", "Plus(Log(Plus(x, 1.4)), Sqrt(Plus(x, 0.3)))", lambda x: log(x + 1.4) + sqrt(x + 0.3), [(0, 4, -0.25)]),
    ("xy_plus_cos", "Plus(Times(2.1, Times(x, y)), Times(0.8, Cos(Times(Subtract(x, 1), Plus(y, 2)))))",
     lambda x, y: 2.1 * x * y + 0.8 * cos((x - 1) * (y + 2)), U2),
    ("sin_plus_sin", "Plus(Sin(x), Sin(Plus(x, Square(x))))", lambda x: sin(x) + sin(x + x**2), U),
    ("log_plus_log", "Log(Times(Plus(x, 1), Plus(Square(x), 1)))", lambda x: log(x + 1) + log(x**2 + 1), [(0, 2, -0.9)]),
    ("sin_x2_cos", "Subtract(Times(Sin(Square(x)), Cos(x)), 1)", lambda x: sin(x**2) * cos(x) - 1, U),
    ("decay_plus_line", "Plus(Divide(2.5, Exp(x)), Times(0.3, x))", lambda x: 2.5 * exp(-x) + 0.3 * x, P),
    ("sin_plus_cos", "Plus(Sin(x), Times(0.5, Cos(Times(2.3, x))))", lambda x: sin(x) + 0.5 * cos(2.3 * x), [(-2, 2)]),
    ("gauss_plus_line", "Plus(Exp(Neg(Square(x))), Times(0.4, x))", lambda x: exp(-(x**2)) + 0.4 * x, [(-2, 2)]),
    ("sqrt_plus_log", "Plus(Sqrt(x), Times(1.2, Log(x)))", lambda x: sqrt(x) + 1.2 * log(x), [(1, 5, 0.2)]),
    ("exp_square_cos", "Plus(Subtract(Times(0.9, Exp(Times(0.5, x))), Times(1.3, Square(y))), Cos(y))",
     lambda x, y: 0.9 * exp(0.5 * x) - 1.3 * y**2 + cos(y), [(-2, 2), (-2, 2)]),
    ("xy_sin_cos", "Plus(Plus(Times(x, y), Sin(x)), Plus(Cos(y), 0.5))",
     lambda x, y: x * y + sin(x) + cos(y) + 0.5, [(-2, 2), (-2, 2)]),
    ("arctan_sum", "Plus(ArcTan(x), ArcTan(y))", lambda x, y: arctan(x) + arctan(y), [(-2, 2), (-2, 2)]),
    ("sin_plus_sin_y2", "Plus(Sin(x), Sin(Square(y)))", lambda x, y: sin(x) + sin(y**2), U2),
) + _laws(
    "fractional power",
    ("cube_root", "Exp(Divide(Log(x), 3))", lambda x: x ** (1 / 3), POS),
    ("two_thirds", "Exp(Times(Log(x), C(2/3)))", lambda x: x ** (2 / 3), POS),
    ("three_quarters", "Sqrt(Sqrt(Cube(x)))", lambda x: x**0.75, POS),
    ("power_037", "Exp(Times(Log(x), 0.37))", lambda x: x**0.37, POS),
    ("scaled_fifth_root", "Times(1.23, Exp(Divide(Log(x), 5)))", lambda x: 1.23 * x**0.2, POS),
    ("sqrt_scaled", "Sqrt(Times(1.23, x))", lambda x: sqrt(1.23 * x), POS),
    ("three_halves", "Times(x, Sqrt(x))", lambda x: x**1.5, POS),
    ("fourth_root", "Sqrt(Sqrt(x))", lambda x: x**0.25, POS),
    ("inverse_power_06", "Times(2.5, Exp(Times(Log(x), C(-0.6))))", lambda x: 2.5 * x**-0.6, [(0.5, 4, 0.1)]),
    ("cobb_douglas", "Exp(Divide(Log(Times(x, Square(y))), 3))", lambda x, y: x ** (1 / 3) * y ** (2 / 3), POS * 2),
    ("sqrt_x_y_three_halves", "Sqrt(Times(x, Cube(y)))", lambda x, y: sqrt(x) * y**1.5, POS * 2),
) + _laws(
    "product",
    ("two_sin_cos", "Times(2, Times(Sin(x), Cos(y)))", lambda x, y: 2 * sin(x) * cos(y), [(-2, 2), (-2, 2)]),
    ("x_power_y", "Exp(Times(y, Log(x)))", lambda x, y: x**y, [(1, 3, 0.2), (0.5, 2.5)]),
    ("x_exp_neg_y", "Divide(x, Exp(y))", lambda x, y: x * exp(-y), P * 2),
    ("sin_cos_scaled", "Times(Sin(Times(1.5, x)), Cos(Times(0.5, y)))", lambda x, y: sin(1.5 * x) * cos(0.5 * y), [(-2, 2), (-2, 2)]),
    ("square_log", "Times(Square(x), Log(y))", lambda x, y: x**2 * log(y), [(-1, 1), (1, 5, 0.2)]),
    ("x_sin_x", "Times(x, Sin(x))", lambda x: x * sin(x), [(-3, 3)]),
    ("damped_cos", "Divide(Cos(Times(2, x)), Exp(x))", lambda x: exp(-x) * cos(2 * x), P),
    ("x_sin_2pi_x", "Times(Times(0.3, x), Sin(Times(C(2*pi), x)))", lambda x: 0.3 * x * sin(2 * pi * x), U),
    ("sqrt_cos", "Times(Sqrt(x), Cos(y))", lambda x, y: sqrt(x) * cos(y), [(0.1, 4, 0.02), (-2, 2)]),
    ("exp_sin", "Times(Exp(x), Sin(y))", lambda x, y: exp(x) * sin(y), U2),
    ("xy_gauss", "Times(Times(x, y), Exp(Neg(Square(x))))", lambda x, y: x * y * exp(-(x**2)), [(-2, 2), (-2, 2)]),
) + _laws(
    "rational",
    ("inverse_quadratic", "Inv(Plus(1, Square(x)))", lambda x: 1 / (1 + x**2), [(-2, 2)]),
    ("shifted_ratio", "Divide(Plus(x, 0.5), Plus(x, 2))", lambda x: (x + 0.5) / (x + 2), [(0, 4, -1.5)]),
    ("x_over_1_y2", "Divide(x, Plus(1, Square(y)))", lambda x, y: x / (1 + y**2), U2),
    ("square_ratio", "Divide(Subtract(Square(x), 1), Plus(Square(x), 1))", lambda x: (x**2 - 1) / (x**2 + 1), [(-2, 2)]),
    ("quartic_steps", "Plus(Inv(Plus(1, Inv(Square(Square(x))))), Inv(Plus(1, Inv(Square(Square(y))))))",
     lambda x, y: x**4 / (1 + x**4) + y**4 / (1 + y**4), [(-2, 2), (-2, 2)]),
    ("parallel", "Inv(Plus(Inv(x), Inv(y)))", lambda x, y: x * y / (x + y), [(1, 3, 0.2), (1, 3, 0.2)]),
    ("log_derivative", "Divide(Plus(Times(2, x), 1), Plus(Times(x, Plus(x, 1)), 1))",
     lambda x: (2 * x + 1) / (x**2 + x + 1), [(-2, 2)]),
    ("difference_over_norm", "Divide(Subtract(x, y), Plus(Plus(Square(x), Square(y)), 1))",
     lambda x, y: (x - y) / (x**2 + y**2 + 1), [(-2, 2), (-2, 2)]),
)
BY_NAME = {law.name: law for law in LAWS}
CLASSES = ("polynomial", "sum of terms", "fractional power", "product", "rational")
# Development and validation halves, by class and number of variables (see halves.py).
HALF = halves.split(LAWS, lambda law: (law.kind, law.n_vars))
SPLIT_FINGERPRINT = "cba6a624184b"
FORM_OPS = {
    "Plus": np.add, "Subtract": np.subtract, "Times": np.multiply, "Divide": np.divide, "Neg": np.negative,
    "Inv": np.reciprocal, "Square": np.square, "Cube": lambda a: a**3, "Sqrt": np.sqrt, "Exp": np.exp,
    "Log": np.log, "Sin": np.sin, "Cos": np.cos, "Tan": np.tan, "ArcSin": np.arcsin, "ArcCos": np.arccos,
    "ArcTan": np.arctan, "C": float, "pi": pi,
}  # fmt: skip


def seed_of(name, sample):
    return zlib.crc32(f"{name}#{sample}".encode())


def draw(law, rows, sample):
    """Training rows, fresh rows and widened rows of one sample, each from its own stream."""
    seed = seed_of(law.name, sample)
    sets = []
    for stream, (n, widened) in enumerate(((rows, False), (N_FRESH, False), (N_FRESH, True))):
        lo, hi = law.bounds(widened)
        X = np.random.default_rng([seed, stream]).uniform(lo, hi, size=(n, law.n_vars))
        sets += [X, law(X)]
    return sets


# ----------------------------------------------------------------- non-laws


def _bumps(centers, widths, amplitudes):
    def f(*cols):
        squared = ((np.stack(cols, axis=-1)[:, None, :] - centers) ** 2).sum(axis=-1)
        return (amplitudes * np.exp(-squared / (2 * widths**2))).sum(axis=-1)

    return f


def non_laws(count):
    """Smooth targets without a short law: bumps in 1 and 2 variables, splines, noisy laws, in turn."""
    from scipy.interpolate import CubicSpline

    kinds = ("bumps1", "bumps2", "spline", "noisy")
    for i in range(count):
        kind = kinds[i % 4]
        law = LAWS[(i // 4) % len(LAWS)]
        name = f"{kind}-{i // 4:03d}" if kind != "noisy" else f"noisy-{law.name}-{i // 4 // len(LAWS)}"
        rng = np.random.default_rng(seed_of(name, 0))
        if kind.startswith("bumps"):
            k, n = int(kind[-1]), int(rng.integers(3, 7))
            centers, widths = rng.uniform(-1, 1, (n, k)), rng.uniform(0.2, 0.7, n)
            amplitudes = rng.choice([-1, 1], n) * rng.uniform(0.5, 2, n)
            target = Law(name, kind, "", _bumps(centers, widths, amplitudes), ((-1, 1),) * k)
        elif kind == "spline":
            knots = np.linspace(-1, 1, int(rng.integers(6, 11)))
            target = Law(name, kind, "", CubicSpline(knots, rng.normal(size=len(knots))), U)
        else:
            target = Law(name, kind, law.form, law.f, law.ranges)
        X, y, X_fresh, y_fresh, X_wide, y_wide = draw(target, 20, 0)
        if kind == "noisy":
            # Noise on the training rows only: the fresh rows judge against the law itself.
            y = y + 0.01 * float(np.std(y)) * np.random.default_rng([seed_of(name, 0), 3]).normal(size=len(y))
        yield target, (X, y, X_fresh, y_fresh, X_wide, y_wide)


def non_law_half(target):
    """A noisy law is in its law's half; a generated target in the one its name's hash picks."""
    if target.kind == "noisy":
        return HALF[target.name[len("noisy-"):].rsplit("-", 1)[0]]
    return halves.half_of_name(target.name)


# -------------------------------------------------------------- approximants


def approximants():
    """The approximant table as Laws, its classes, its halves and the fingerprint its split was fixed with."""
    import approximants_table as table

    targets = [t for kind in table.CLASSES for t in _laws(kind, *table.ROWS[kind])]
    return targets, table.CLASSES, halves.split(targets, lambda t: (t.kind, t.n_vars)), table.SPLIT_FINGERPRINT


def false_claim(r, target):
    """exact_ True where the answer is not the law: every claim on a target without a form, and on a law
    out of reach every claim but the law itself (recovered on the fresh and the widened rows)."""
    return r.get("exact") is True and not (target.form and recovered(r))


# -------------------------------------------------------------------- child


def nmse(pred, y):
    pred = np.asarray(pred, dtype=np.float64)
    return float(np.mean((pred - y) ** 2) / np.var(y)) if np.all(np.isfinite(pred)) else math.inf


def run_child(method, seed, max_time, data_path, out_path):
    import warnings

    warnings.simplefilter("ignore")
    data = np.load(data_path)
    X, y = data["X"], data["y"]
    names = list(NAMES[: X.shape[1]])
    record = {"status": "ok"}
    try:
        if method == "pyoperon":
            from pyoperon.sklearn import SymbolicRegressor

            est = SymbolicRegressor(max_time=max(1, int(round(max_time))), n_threads=1, random_state=seed)
        else:
            from vorn_sr.sklearn import VornRegressor

            est = VornRegressor(max_time=max_time, **({"strategy": "levels"} if method == "vorn-levels" else {}))
    except ImportError as e:
        record.update(status="unsupported", error=f"import: {e}")
        return _write(out_path, record)
    if not timed_fit(est, X, y, record):
        return _write(out_path, record)
    record["nmse"] = nmse(est.predict(data["X_fresh"]), data["y_fresh"])
    record["nmse_wide"] = nmse(est.predict(data["X_wide"]), data["y_wide"])
    record["exact"] = getattr(est, "exact_", None)
    record["selection"] = getattr(est, "selection_", None)
    if method == "pyoperon":
        record["formula"] = est.get_model_string(est.model_, precision=6, names=names)
        record["complexity"] = int(est.stats_.get("model_length", -1))
    else:
        record["formula_tokens"] = est.result_.formula
        record["complexity"] = int(est.result_.complexity)
        try:
            from vorn_sr.sympy import to_sympy

            record["formula"] = str(to_sympy(est.result_, feature_names=names).evalf(6))
        except Exception:  # the readable text is a convenience; the numbers stand without it
            record["formula"] = est.result_.to_python()
    _write(out_path, record)


def _write(path, record):
    with open(path, "w") as fh:
        json.dump(record, fh, allow_nan=True)


# ------------------------------------------------------------------- parent


def run_one(task, args, workdir, data_path):
    name, rows, sample, method = task
    python = args.peer_python if method == "pyoperon" else args.vorn_python
    out_path = f"{data_path}.{method}.json"
    cmd = [python, os.path.abspath(__file__), "--child", method, str(seed_of(name, sample)),
           repr(args.budget), data_path, out_path]
    timeout = args.timeout if args.timeout is not None else 3 * args.budget + 30
    base = {"law": name, "rows": rows, "sample": sample, "method": method}
    return run_isolated(cmd, workdir, timeout, base, out_path)


def recovered(r):
    return r.get("status") == "ok" and r["nmse"] < RECOVERED_NMSE and r["nmse_wide"] < RECOVERED_NMSE


def _fmt(x, pattern):
    return "-" if x is None else format(x, pattern)


def print_runs(results, targets, width):
    print("\n%-22s %-16s %4s %2s %-11s %-7s %7s %10s %10s %4s %5s %7s  %s" % (
        "law", "class", "rows", "s", "method", "status", "fit[s]", "NMSE", "NMSE wide", "rec", "exact", "c/own", "formula"))
    for r in results:
        law = targets[r["law"]]
        text = (r.get("formula") if r["status"] == "ok" else r.get("error")) or ""
        text = text.replace("\n", " ")
        text = text if len(text) <= width else text[: width - 3] + "..."
        own = law.complexity if law.form else "-"
        print("%-22s %-16s %4d %2d %-11s %-7s %7s %10s %10s %4s %5s %7s  %s" % (
            r["law"], law.kind, r["rows"], r["sample"], r["method"], r["status"], _fmt(r.get("fit_time"), ".2f"),
            _fmt(r.get("nmse"), ".2e"), _fmt(r.get("nmse_wide"), ".2e"), "yes" if recovered(r) else "no",
            {True: "T", False: "F"}.get(r.get("exact"), "-"), f"{r.get('complexity', '-')}/{own}", text))


def _pct(k, n):
    return f"{k}/{n} ({100 * k / n:.1f}%)" if n else "-"


def _by_rows(rs, row_counts, count):
    return "  ".join(f"{n}: {count(g)}/{len(g)}" for n in row_counts if (g := [r for r in rs if r["rows"] == n]))


def _median(values):
    return statistics.median(values) if values else None


def print_law_summary(results, methods, laws, row_counts, half_of):
    print(f"\nSUMMARY (recovered: NMSE < {RECOVERED_NMSE:g} on the fresh and on the widened rows)")
    n_recovered = lambda g: sum(map(recovered, g))  # noqa: E731
    for m in methods:
        rs = [r for r in results if r["method"] == m]
        print(f"\n{m}: recovered {_pct(n_recovered(rs), len(rs))}"
              f", failed runs {sum(r['status'] == 'failed' for r in rs)}")
        print("  %-18s %5s %16s   %s" % ("class", "laws", "recovered", "by rows"))
        for kind in CLASSES + ("all",):
            sub = [r for r in rs if kind in ("all", BY_NAME[r["law"]].kind)]
            if not sub:
                continue
            print("  %-18s %5d %16s   %s" % (kind, len({r["law"] for r in sub}), _pct(n_recovered(sub), len(sub)),
                                            _by_rows(sub, row_counts, n_recovered)))
        for half in halves.HALVES:
            if sub := [r for r in rs if half_of[r["law"]] == half]:
                false = sum(r.get("exact") is True and not recovered(r) for r in sub)
                print("  %-18s %5d %16s   %s   false exact claims %d" % (
                    f"half {half}", len({r["law"] for r in sub}), _pct(n_recovered(sub), len(sub)),
                    _by_rows(sub, row_counts, n_recovered), false))
        times = [r["fit_time"] for r in rs if recovered(r)]
        print(f"  median fit time of recovered runs: {_fmt(_median(times), '.2f')} s")
        claims = [r for r in rs if r.get("exact") is True]
        false = [r for r in claims if not recovered(r)]
        print(f"  exact_ claims: {len(claims)}, false exact claims (exact_ True, not recovered): {len(false)}")
        for r in false:
            print(f"    {r['law']} rows {r['rows']} sample {r['sample']}: NMSE {r['nmse']:.2e}, wide {r['nmse_wide']:.2e}: {r.get('formula')}")
        print("  recoveries per law (out of the samples, by rows):")
        for law in laws:
            parts = [f"{n}: {sum(map(recovered, g))}/{len(g)}" for n in row_counts
                     if (g := [r for r in rs if r["law"] == law.name and r["rows"] == n])]
            print("    %-22s %-16s %-10s own %2d   %s" % (law.name, law.kind, half_of[law.name], law.complexity, "  ".join(parts)))


def print_non_law_summary(results, methods, targets, half_of):
    print("\nSUMMARY (non-laws: a fit should never claim exact_ == True)")
    for m in methods:
        rs = [r for r in results if r["method"] == m]
        claims = [r for r in rs if r.get("exact") is True]
        print(f"\n{m}: {len(rs)} targets, exact_ claims {len(claims)}, failed runs {sum(r['status'] == 'failed' for r in rs)}")
        for kind in ("bumps1", "bumps2", "spline", "noisy"):
            sub = [r for r in rs if targets[r["law"]].kind == kind]
            if sub:
                nm = [r["nmse"] for r in sub if r.get("nmse") is not None]
                print("  %-8s %4d targets  exact_ claims %3d  median fresh NMSE %s" % (
                    kind, len(sub), sum(r.get("exact") is True for r in sub), _fmt(_median(nm), ".2e")))
        for half in halves.HALVES:
            if sub := [r for r in rs if half_of[r["law"]] == half]:
                print(f"  half {half}: {len(sub)} targets, exact_ claims {sum(r.get('exact') is True for r in sub)}")
        for r in claims:
            print(f"    claimed exact: {r['law']}: NMSE {r['nmse']:.2e}, complexity {r.get('complexity')}: {r.get('formula')}")


def print_approximant_summary(results, methods, targets, classes, row_counts, half_of):
    print("\nSUMMARY (approximants: every exact_ claim is false but a law out of reach found itself,"
          f" NMSE < {RECOVERED_NMSE:g} on the fresh and on the widened rows)")
    for m in methods:
        rs = [r for r in results if r["method"] == m]
        n_false = lambda g: sum(false_claim(r, targets[r["law"]]) for r in g)  # noqa: E731
        nm = lambda g: _fmt(_median([r["nmse"] for r in g if r.get("nmse") is not None]), ".2e")  # noqa: E731
        print(f"\n{m}: {len(rs)} runs, exact_ claims {sum(r.get('exact') is True for r in rs)}, false exact claims "
              f"{n_false(rs)}, median fresh NMSE {nm(rs)}, failed runs {sum(r['status'] == 'failed' for r in rs)}")
        print("  %-18s %7s %12s %-34s %s" % ("", "targets", "false claims", "  by rows", "median fresh NMSE"))
        groups = [(kind, [r for r in rs if targets[r["law"]].kind == kind]) for kind in classes]
        groups += [(f"half {h}", [r for r in rs if half_of[r["law"]] == h]) for h in halves.HALVES] + [("all", rs)]
        for label, sub in groups:
            if sub:
                print("  %-18s %7d %12d   %-32s %s" % (label, len({r["law"] for r in sub}), n_false(sub),
                                                      _by_rows(sub, row_counts, n_false), nm(sub)))
        for r in rs:
            if false_claim(r, targets[r["law"]]):
                print(f"    false exact claim: {r['law']} ({half_of[r['law']]}) rows {r['rows']} sample {r['sample']}: "
                      f"NMSE {r['nmse']:.2e}, wide {r['nmse_wide']:.2e}, complexity {r.get('complexity')}: {r.get('formula')}")
            elif r.get("exact") is True:
                print(f"    the law itself: {r['law']} rows {r['rows']} sample {r['sample']}: {r.get('formula')}")


def check_laws(laws, classes=CLASSES, what="laws"):
    """Every law finite and not constant on its ranges, training and widened, and equal to its form if it has one."""
    problems = 0
    for law in laws:
        issues = []
        for widened in (False, True):
            lo, hi = law.bounds(widened)
            X = np.vstack([np.random.default_rng(0).uniform(lo, hi, (20000, law.n_vars)), lo, hi])
            with np.errstate(all="ignore"):
                y = law(X)
                z = eval(law.form or "0", {"__builtins__": {}, **FORM_OPS}, dict(zip(NAMES, X.T)))  # noqa: S307 - our own table
            where = "widened" if widened else "training"
            if not np.all(np.isfinite(y)):
                issues.append(f"not finite on its {where} ranges")
            elif np.std(y) < 1e-6 * max(np.mean(np.abs(y)), 1e-300):
                issues.append(f"nearly constant on its {where} ranges")
            elif law.form and not np.allclose(z, y, rtol=1e-9, atol=1e-12 * np.max(np.abs(y))):
                issues.append(f"its form differs from it on its {where} ranges")
        if issues:
            problems += 1
            print(f"{law.name}: " + "; ".join(issues))
    counts = ", ".join(f"{k} {sum(law.kind == k for law in laws)}" for k in classes)
    print(f"checked {len(laws)} {what} ({counts}), {problems} with problems")
    return problems


def main(argv):
    if argv and argv[0] == "--child":
        method, seed, max_time, data_path, out_path = argv[1:6]
        run_child(method, int(seed), float(max_time), data_path, out_path)
        return 0

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--methods", default="vorn")
    parser.add_argument("--filter", default="")
    parser.add_argument("--rows", default="20", help="row counts for one-variable laws, comma separated")
    parser.add_argument("--rows-2d", default="20,50,100", help="row counts for two-variable laws")
    parser.add_argument("--samples", type=int, default=None, help="samples per target and row count (default 5, approximants 1)")
    parser.add_argument("--max-time", type=float, default=10.0)
    parser.add_argument("--non-laws", action="store_true", help="run the targets without a law instead")
    parser.add_argument("--non-law-count", type=int, default=200)
    parser.add_argument("--non-law-time", type=float, default=2.0)
    parser.add_argument("--approximants", action="store_true", help="run the table of approximants instead")
    parser.add_argument("--approximant-rows", default="20,200,2000", help="row counts for the approximants")
    parser.add_argument("--half", choices=("dev", "validation", "both"), default="both")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--vorn-python", default=sys.executable)
    parser.add_argument("--peer-python", default=sys.executable)
    parser.add_argument("--json", default=None)
    parser.add_argument("--timeout", type=float, default=None)
    parser.add_argument("--formula-width", type=int, default=70)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args(argv)

    if args.non_laws and args.approximants:
        parser.error("--non-laws and --approximants are two runs; choose one")
    if args.approximants:
        table, classes, half_of, fixed = approximants()
    else:
        table, classes, half_of, fixed = LAWS, CLASSES, dict(HALF), SPLIT_FINGERPRINT
    wanted, in_halves = args.filter.split(","), halves.wanted(args.half)
    laws = [law for law in table if any(w in law.name for w in wanted) and half_of[law.name] in in_halves]
    if args.check:
        what = "approximants" if args.approximants else "laws"
        problems = check_laws(laws, classes, what) + halves.check(half_of, fixed, what)
        return 1 if problems else 0
    if args.list:
        for law in laws:
            ranges = ", ".join(f"{v} in [{r[0]:g}, {r[1]:g}]" for v, r in zip(NAMES, law.ranges))
            print("%-22s %-16s %-10s %2s  %-40s %s" % (law.name, law.kind, half_of[law.name],
                                                     law.complexity if law.form else "-", ranges, law.form))
        return 0
    methods = [m.strip() for m in args.methods.split(",") if m.strip()]
    if not methods or any(m not in METHODS for m in methods):
        parser.error(f"unknown or no methods in {args.methods!r}; choose from {', '.join(METHODS)}")
    if not laws:
        parser.error(f"no law name contains {args.filter!r}")
    args.budget = args.non_law_time if args.non_laws else args.max_time
    row_counts = {1: [int(n) for n in args.rows.split(",")], 2: [int(n) for n in args.rows_2d.split(",")]}
    if args.approximants:
        row_counts = dict.fromkeys((1, 2), [int(n) for n in args.approximant_rows.split(",")])
    samples = args.samples if args.samples is not None else (1 if args.approximants else 5)

    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="vorn-small-") as workdir:
        # Every data set is drawn here, once, and the same arrays go to every method.
        data, targets = {}, {}
        if args.non_laws:
            items = [(t, 20, 0, sets) for t, sets in non_laws(args.non_law_count) if non_law_half(t) in in_halves]
        else:
            items = [(law, n, s, draw(law, n, s)) for law in laws for n in row_counts[law.n_vars] for s in range(samples)]
        for target, rows, sample, sets in items:
            targets[target.name] = target
            if args.non_laws:
                half_of[target.name] = non_law_half(target)
            path = os.path.join(workdir, f"{target.name}.{rows}.{sample}.npz")
            np.savez(path, **dict(zip(("X", "y", "X_fresh", "y_fresh", "X_wide", "y_wide"), sets)))
            data[(target.name, rows, sample)] = path
        tasks = [key + (m,) for key in data for m in methods]
        results = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {pool.submit(run_one, t, args, workdir, data[t[:3]]): t for t in tasks}
            for done, fut in enumerate(concurrent.futures.as_completed(futures), 1):
                r = results[futures[fut]] = fut.result()
                print("[%d/%d] %-22s rows %3d sample %d %-11s %-7s fit %6s s  NMSE %s / %s  exact_ %s" % (
                    done, len(tasks), r["law"], r["rows"], r["sample"], r["method"], r["status"],
                    _fmt(r.get("fit_time"), ".2f"), _fmt(r.get("nmse"), ".1e"), _fmt(r.get("nmse_wide"), ".1e"),
                    r.get("exact", "-")), file=sys.stderr, flush=True)
    total = time.perf_counter() - started

    ordered = [results[t] for t in tasks]
    print_runs(ordered, targets, args.formula_width)
    all_rows = sorted(set(row_counts[1]) | set(row_counts[2]))
    if args.non_laws:
        print_non_law_summary(ordered, methods, targets, half_of)
    elif args.approximants:
        print_approximant_summary(ordered, methods, targets, classes, all_rows, half_of)
    else:
        print_law_summary(ordered, methods, laws, all_rows, half_of)
    print(f"\n{len(tasks)} runs in {total:.0f} s wall, budget {args.budget:g} s, --jobs {args.jobs}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"budget": args.budget, "jobs": args.jobs, "methods": methods, "non_laws": args.non_laws,
                       "approximants": args.approximants, "half": args.half, "total_wall_time": total,
                       "laws": {t.name: {"class": t.kind, "n_vars": t.n_vars, "ranges": t.ranges, "form": t.form,
                                         "complexity": t.complexity if t.form else None, "half": half_of[t.name]}
                                for t in targets.values()},
                       "results": ordered}, fh, indent=1, allow_nan=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
