"""Magnitudes: does VornRegressor find the same law whatever the scale of the data?

A law fitted on columns in [1, 5] should be found just as well when the user
measures in other units: targets in nanojoules or in exajoules, features in
light years or in femtometres. The goal is the same law at every scale, at the
same budget. Each law of LAWS below (1 to 3 variables, 200 training rows, 500
fresh test rows, no noise, its own seed) is fitted once at unit scale and then
rescaled by 10**k in three ways:

  y     targets multiplied by 10**k, features unchanged
  x     every feature column multiplied by 10**k, targets those of the law at
        the original features: the formula over the scaled columns needs
        constants to absorb the scale (x0*x1 becomes 1e-2k * x0*x1)
  both  every feature column multiplied by 10**k and the targets the law at
        the scaled features: a law without a constant keeps none. Only for
        the laws without sin or exp, whose arguments would leave any sensible
        range (exp(-1e10) is 0)

Default scales k: -300,-100,-30,-10,0,10,30,100,300 for y (--y-scales) and
-30,-20,-10,-5,0,5,10,20,30 for x and both (--x-scales); k = 0 is the unit fit,
run once per law and shared by the three kinds.

Each fit is VornRegressor(max_time=T), the installed default strategy, in its
own subprocess with OMP_NUM_THREADS=1, so a crash or a hang costs one entry; a
run that outlives 3 x T + 30 s (--timeout) is killed and counts as failed.

Setup: the vorn_sr venv of bench/laws.py (scikit-learn, the package). Run
(from the checkout; children inherit the niceness and the environment):

    OMP_NUM_THREADS=1 nice -n 10 /work/venv/bin/python bench/magnitudes.py \\
        --max-time 5 --jobs 2 --json mag.json
    # the in-tree build instead of the installed package:
    OMP_NUM_THREADS=1 PYTHONPATH=python nice -n 10 /work/venv/bin/python bench/magnitudes.py \\
        --max-time 5 --jobs 2 --json mag.json

With the defaults that is 359 fits (15 unit fits, 8 scales x 15 laws for y and
for x, 8 x 13 for both). Each child spends about 1.3 s besides its fit
(imports, data, prediction); a fit that finds its law stops early, one that
does not uses all of T. At --max-time 5 and --jobs 2 on a 2-core machine:
about 4 minutes if every fit stopped early, about 20 if every one used its
budget.

Options: --filter SUBSTR[,SUBSTR...] (laws whose name contains one of them), --kinds (default
y,x,both), --y-scales, --x-scales, --max-time T (seconds, default 5), --jobs N
(subprocesses at once, default 1), --vorn-python (interpreter of the fits,
default this one), --json PATH (every raw result), --timeout S, --formula-width N.

Output: one line per law x kind x scale: status, fit seconds, the test NMSE
(mean((pred - y)^2) / var(y) on the test rows in the user's units, computed
after dividing predictions and targets by max|y| so that 1e300 and 1e-300 do
not overflow or underflow), "found" (NMSE < 1e-10), the complexity, "same"
(the formula text, with every fitted constant printed as C, identical to the
unit fit's) and that text. Then per kind and scale: how many laws were found
and how many have the unit fit's text, and how many laws were found at every
scale. Under y and x a law found without a constant at unit scale needs one
(Times(..., C)) at the other scales, so "same" is informative there for the
laws with a constant factor; under both it should hold for every law.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import math
import os
import sys
import tempfile
import time

import numpy as np

from _child import run_isolated, timed_fit

FOUND_NMSE = 1e-10
KINDS = ("y", "x", "both")
N_TRAIN, N_TEST = 200, 500

Law = collections.namedtuple("Law", "name formula f lo hi transcendental")


def _law(name, formula, f, lo=1.0, hi=5.0, transcendental=False):
    return Law(name, formula, f, lo, hi, transcendental)


# Products, quotients and powers, sums homogeneous in degree (so that under
# "both" every term scales alike and none vanishes below the others' rounding),
# constant factors, and two laws through a transcendental function.
LAWS = (
    _law("product", "x0*x1", lambda x0, x1: x0 * x1),
    _law("product-square", "x0*x1**2", lambda x0, x1: x0 * x1**2),
    _law("quotient", "x0/x1", lambda x0, x1: x0 / x1),
    _law("kepler", "x0**1.5", lambda x0: x0**1.5),
    _law("triple-product", "x0*x1*x2", lambda x0, x1, x2: x0 * x1 * x2),
    _law("square-over", "x0**2/x1", lambda x0, x1: x0**2 / x1),
    _law("inverse-square", "3.7*x0*x1/x2**2", lambda x0, x1, x2: 3.7 * x0 * x1 / x2**2),
    _law("kinetic", "0.5*x0*x1**2", lambda x0, x1: 0.5 * x0 * x1**2),
    _law("sum", "x0 + x1", lambda x0, x1: x0 + x1),
    _law("weighted-sum", "2.5*x0 + 1.5*x1", lambda x0, x1: 2.5 * x0 + 1.5 * x1),
    _law("sum-squares", "x0**2 + x1**2", lambda x0, x1: x0**2 + x1**2),
    _law("hypot", "sqrt(x0**2 + x1**2)", lambda x0, x1: np.sqrt(x0**2 + x1**2)),
    _law("share", "x0/(x0 + x1)", lambda x0, x1: x0 / (x0 + x1)),
    _law("decay", "x0*exp(-x1)", lambda x0, x1: x0 * np.exp(-x1), transcendental=True),
    _law("wave", "sin(x0)*x1", lambda x0, x1: np.sin(x0) * x1, lo=0.0, hi=3.0, transcendental=True),
)
BY_NAME = {law.name: law for law in LAWS}


def n_vars(law):
    return law.f.__code__.co_argcount


def seed(law):
    return 1000 + LAWS.index(law)


def sample(law, kind, k):
    """Training and test rows of a law at scale 10**k, in the user's units."""
    rng = np.random.default_rng(seed(law))
    X = rng.uniform(law.lo, law.hi, size=(N_TRAIN, n_vars(law)))
    X_test = rng.uniform(law.lo, law.hi, size=(N_TEST, n_vars(law)))
    scale = 10.0**k

    def value(rows):
        return law.f(*rows.T)

    if kind in ("unit", "y"):
        return X, value(X) * scale, X_test, value(X_test) * scale
    if kind == "x":
        return X * scale, value(X), X_test * scale, value(X_test)
    if kind == "both":
        return X * scale, value(X * scale), X_test * scale, value(X_test * scale)
    raise ValueError(f"unknown kind {kind}")


def nmse(pred, y):
    """mean((pred - y)^2) / var(y), on values divided by max|y| first: the
    squares of 1e300 overflow and those of 1e-300 underflow, a ratio does not."""
    if not np.all(np.isfinite(pred)):
        return math.inf
    top = float(np.max(np.abs(y)))
    with np.errstate(all="ignore"):
        p, t = pred / top, y / top
        value = float(np.mean((p - t) ** 2) / np.mean((t - np.mean(t)) ** 2))
    return value if math.isfinite(value) else math.inf


# --------------------------------------------------------------------- child


def run_child(law_name, kind, k, max_time, out_path):
    import warnings

    warnings.simplefilter("ignore")
    law = BY_NAME[law_name]
    with np.errstate(all="ignore"):
        X, y, X_test, y_test = sample(law, kind, k)
    record = {"law": law_name, "kind": kind, "k": k, "status": "ok"}
    if not (np.all(np.isfinite(y)) and np.all(np.isfinite(y_test)) and np.ptp(y_test) > 0):
        # The scale itself broke the law (overflow, underflow to 0): nothing to find.
        record.update(status="degenerate", error="targets not finite or constant at this scale")
        return _write(out_path, record)

    from vorn_sr.sklearn import VornRegressor

    est = VornRegressor(max_time=max_time)
    if not timed_fit(est, X, y, record):
        return _write(out_path, record)
    record["test_nmse"] = nmse(np.asarray(est.predict(X_test), dtype=np.float64), y_test)
    record["formula"] = est.result_.formula
    record["complexity"] = int(est.result_.complexity)
    record["exact"] = bool(getattr(est, "exact_", False))
    record["budget_exhausted"] = bool(getattr(est, "budget_exhausted_", False))
    _write(out_path, record)


def _write(path, record):
    with open(path, "w") as fh:
        json.dump(record, fh, allow_nan=True)


# -------------------------------------------------------------------- parent


def run_one(law, kind, k, args, workdir):
    out_path = os.path.join(workdir, f"{law.name}.{kind}.{k}.json")
    cmd = [args.vorn_python, os.path.abspath(__file__), "--child", law.name, kind, str(k), repr(args.max_time), out_path]
    timeout = args.timeout if args.timeout is not None else 3 * args.max_time + 30
    base = {"law": law.name, "kind": kind, "k": k}
    return run_isolated(cmd, workdir, timeout, base, out_path)


def is_found(r):
    return r.get("status") == "ok" and r.get("test_nmse", math.inf) < FOUND_NMSE


def same_text(r, unit):
    return r.get("status") == "ok" and unit.get("status") == "ok" and r.get("formula") == unit.get("formula")


def _fmt(x, pattern):
    return "-" if x is None else format(x, pattern)


def entry(results, law, kind, k):
    """The result of a law at one scale of one kind; k = 0 is the unit fit."""
    return results[(law.name, "unit", 0)] if k == 0 else results[(law.name, kind, k)]


def print_lines(plan, results, width):
    print("\n%-15s %-5s %5s %-10s %7s %10s %-5s %4s %-4s  %s"
          % ("law", "kind", "k", "status", "fit[s]", "test NMSE", "found", "cplx", "same", "formula (constants as C)"))
    for law, kind, scales in plan:
        unit = results[(law.name, "unit", 0)]
        for k in scales:
            r = entry(results, law, kind, k)
            text = (r.get("formula") if r["status"] == "ok" else r.get("error", "")) or ""
            if len(text) > width:
                text = text[: width - 3] + "..."
            print("%-15s %-5s %5d %-10s %7s %10s %-5s %4s %-4s  %s"
                  % (law.name, kind, k, r["status"], _fmt(r.get("fit_time"), ".2f"), _fmt(r.get("test_nmse"), ".2e"),
                     "yes" if is_found(r) else "no", r.get("complexity", "-"),
                     "yes" if same_text(r, unit) else "no", text))


def print_summary(plan, kinds, results):
    print(f"\nSUMMARY (found: test NMSE < {FOUND_NMSE:g}; same: formula text identical to the unit fit's)")
    for kind in kinds:
        rows = [(law, scales) for law, kd, scales in plan if kd == kind]
        if not rows:
            continue
        scales = rows[0][1]
        print(f"\nkind {kind} ({len(rows)} laws)")
        print("%6s %6s %6s %6s %7s" % ("k", "laws", "found", "same", "failed"))
        for k in scales:
            rs = [(entry(results, law, kind, k), results[(law.name, "unit", 0)]) for law, _ in rows]
            print("%6d %6d %6d %6d %7d" % (k, len(rs), sum(is_found(r) for r, _ in rs),
                                           sum(same_text(r, u) for r, u in rs),
                                           sum(r["status"] != "ok" for r, _ in rs)))
        everywhere = [law.name for law, sc in rows if all(is_found(entry(results, law, kind, k)) for k in sc)]
        print(f"found at every scale: {len(everywhere)} of {len(rows)} laws"
              + (f" (not: {', '.join(law.name for law, _ in rows if law.name not in everywhere)})"
                 if len(everywhere) < len(rows) else ""))


def _scales(text):
    return sorted({int(s) for s in text.split(",") if s.strip()})


def main(argv):
    if argv and argv[0] == "--child":
        law_name, kind, k, max_time, out_path = argv[1:6]
        run_child(law_name, kind, int(k), float(max_time), out_path)
        return 0

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--filter", default="")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--y-scales", default="-300,-100,-30,-10,0,10,30,100,300")
    parser.add_argument("--x-scales", default="-30,-20,-10,-5,0,5,10,20,30")
    parser.add_argument("--max-time", type=float, default=5.0)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--vorn-python", default=sys.executable)
    parser.add_argument("--json", default=None)
    parser.add_argument("--timeout", type=float, default=None)
    parser.add_argument("--formula-width", type=int, default=70)
    args = parser.parse_args(argv)

    parts = [p for p in args.filter.split(",") if p] or [""]
    laws = [law for law in LAWS if any(p in law.name for p in parts)]
    kinds = [k.strip() for k in args.kinds.split(",") if k.strip()]
    if not laws:
        parser.error(f"no law name contains {args.filter!r}")
    if not kinds or any(k not in KINDS for k in kinds):
        parser.error(f"unknown or no kinds {kinds}; choose from {', '.join(KINDS)}")
    scales = {"y": _scales(args.y_scales), "x": _scales(args.x_scales), "both": _scales(args.x_scales)}

    # (law, kind, scales) to report; the unit fit always runs, as the reference.
    plan = [(law, kind, scales[kind]) for law in laws for kind in kinds
            if not (kind == "both" and law.transcendental)]
    tasks = [(law, "unit", 0) for law in laws]
    tasks += [(law, kind, k) for law, kind, sc in plan for k in sc if k != 0]
    results = {}
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="vorn-magnitudes-") as workdir:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {pool.submit(run_one, *task, args, workdir): task for task in tasks}
            for done, fut in enumerate(concurrent.futures.as_completed(futures), 1):
                law, kind, k = futures[fut]
                r = results[(law.name, kind, k)] = fut.result()
                print("[%d/%d] %-15s %-5s %5d %-10s fit %6s s  NMSE %s"
                      % (done, len(tasks), law.name, kind, k, r["status"], _fmt(r.get("fit_time"), ".2f"),
                         _fmt(r.get("test_nmse"), ".2e")), file=sys.stderr, flush=True)
    total = time.perf_counter() - started

    print_lines(plan, results, args.formula_width)
    print_summary(plan, kinds, results)
    print(f"\n{len(tasks)} fits in {total:.0f} s wall, --max-time {args.max_time:g}, --jobs {args.jobs}")

    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"max_time": args.max_time, "jobs": args.jobs, "kinds": kinds,
                       "scales": {kind: scales[kind] for kind in kinds}, "total_wall_time": total,
                       "laws": {law.name: {"formula": law.formula, "n_vars": n_vars(law), "range": [law.lo, law.hi],
                                           "seed": seed(law)} for law in laws},
                       "results": [results[(law.name, kind, k)] for law, kind, k in tasks]},
                      fh, indent=1, allow_nan=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
