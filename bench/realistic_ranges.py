"""Textbook laws over realistic ranges: magnitudes over decades, both signs.

The law table's ranges keep every variable within a factor of a few, where a
search meets values near 1. Measured quantities are rarely so kind: a mass,
a distance or a current is drawn over orders of magnitude, and a velocity or
a charge may take either sign. Here every law of bench/law_table.py is
sampled again:

- each variable of a positive range, log-uniform over three decades
  centred on its range's geometric mean (angles keep their range);
- one variable in three (chosen by the law's seed) takes both signs where
  the law stays real and finite with it, so that targets cross zero.

200 training rows, 500 fresh test rows, no noise. Each fit runs in its own
subprocess with OMP_NUM_THREADS=1 (killed after 3 x T + 30 s). The report
gives per law the test R^2 of each method, whether vorn's answer is a bare
constant, and per half of the law table (the split of bench/laws.py):
how many answers are constants, how many fall below the least-squares line,
how many are accurate (R^2 > 0.999), and the medians.

    PYTHONPATH=$PWD/python OMP_NUM_THREADS=1 python bench/realistic_ranges.py \\
        --max-time 10 --jobs 2 --json realistic.json

Options: --methods (default vorn,linear), --filter SUBSTR, --half
dev|validation|both, --max-time T, --jobs N, --json PATH.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import os
import statistics
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halves  # noqa: E402
import law_table  # noqa: E402
from _child import run_isolated, timed_fit  # noqa: E402

HALF = halves.split(law_table.LAWS, lambda law: (law.needs_constant, min(law.n_vars, 5)))
DECADES = 3.0
SIGNED_SHARE = 3  # one variable in this many takes both signs


def _ranges(law, rng):
    """Per variable: (low, high, both signs) of the realistic sampling."""
    out = []
    for v in law.variables:
        if v.lo <= 0 or v.unit == "rad":
            out.append((v.lo, v.hi, False))
            continue
        centre = math.sqrt(v.lo * v.hi)
        half = 10 ** (DECADES / 2)
        out.append((centre / half, centre * half, rng.integers(SIGNED_SHARE) == 0))
    return out


def _draw(ranges, rng, n):
    cols = []
    for low, high, signed in ranges:
        if low > 0:
            x = np.exp(rng.uniform(math.log(low), math.log(high), n))
            cols.append(x * rng.choice([-1.0, 1.0], n) if signed else x)
        else:
            cols.append(rng.uniform(low, high, n))
    return np.column_stack(cols)


def sample(law, n_train=law_table.N_TRAIN, n_test=law_table.N_TEST):
    """(X_train, y_train, X_test, y_test), or None where the law has no real,
    finite value on its realistic ranges even with every variable positive."""
    rng = np.random.default_rng(law.seed + 1)
    ranges = _ranges(law, rng)
    for attempt in range(len(ranges) + 1):
        X, X_test = _draw(ranges, rng, n_train), _draw(ranges, rng, n_test)
        with np.errstate(all="ignore"):
            y, y_test = law.evaluate(X), law.evaluate(X_test)
        if np.all(np.isfinite(y)) and np.all(np.isfinite(y_test)) and np.ptp(y) > 0:
            return X, y, X_test, y_test
        # The law is not real there with both signs: the signed variables,
        # then the decades, give way to its own range.
        signed = [i for i, r in enumerate(ranges) if r[2]]
        if signed:
            low, high, _ = ranges[signed[0]]
            ranges[signed[0]] = (low, high, False)
        else:
            wide = [i for i, (r, v) in enumerate(zip(ranges, law.variables)) if (r[0], r[1]) != (v.lo, v.hi)]
            if not wide:
                return None
            ranges[wide[0]] = (law.variables[wide[0]].lo, law.variables[wide[0]].hi, False)
    return None


def r2(pred, y):
    pred = np.asarray(pred, dtype=np.float64)
    if not np.all(np.isfinite(pred)):
        return -math.inf
    return 1.0 - float(np.sum((pred - y) ** 2)) / float(np.sum((y - np.mean(y)) ** 2))


def fit_one(name, method, max_time, out_path):
    import warnings

    warnings.simplefilter("ignore")
    law = law_table.BY_NAME[name]
    X, y, X_test, y_test = sample(law)
    record = {"status": "ok"}
    if method == "vorn":
        from vorn_sr.sklearn import VornRegressor

        est = VornRegressor(max_time=max_time)
    else:
        from sklearn.linear_model import LinearRegression

        est = LinearRegression()
    if timed_fit(est, X, y, record):
        record["r2"] = r2(est.predict(X_test), y_test)
        if method == "vorn":
            record["complexity"] = int(est.result_.complexity)
            record["constant"] = "v_" not in est.result_.formula
            record["formula"] = est.result_.formula
    with open(out_path, "w") as fh:
        json.dump(record, fh, allow_nan=True)


def _line_record(law):
    from sklearn.linear_model import LinearRegression

    X, y, X_test, y_test = sample(law)
    return {"status": "ok", "r2": r2(LinearRegression().fit(X, y).predict(X_test), y_test)}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--methods", default="vorn,linear")
    parser.add_argument("--filter", default="")
    parser.add_argument("--half", choices=("dev", "validation", "both"), default="both")
    parser.add_argument("--max-time", type=float, default=10.0)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--json")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        name, method, max_time, out_path = args.child
        fit_one(name, method, float(max_time), out_path)
        return 0
    laws = [law for law in law_table.LAWS
            if args.filter in law.name and HALF[law.name] in halves.wanted(args.half) and sample(law) is not None]
    methods = args.methods.split(",")
    # The line fits in milliseconds: here, not in a child of its own.
    tasks = [(law.name, m) for law in laws for m in methods if m != "linear"]
    results = [dict(_line_record(law), law=law.name, method="linear") for law in laws if "linear" in methods]
    with tempfile.TemporaryDirectory() as workdir:
        def run(task):
            name, method = task
            out = os.path.join(workdir, f"{name}.{method}.json")
            cmd = [sys.executable, os.path.abspath(__file__), "--child", name, method, str(args.max_time), out]
            return run_isolated(cmd, workdir, 3 * args.max_time + 30, {"law": name, "method": method}, out)

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for i, rec in enumerate(pool.map(run, tasks)):
                results.append(rec)
                print(f"[{i + 1}/{len(tasks)}] {rec['law']:28s} {rec['method']:7s} {rec['status']:6s} "
                      f"R2 {rec.get('r2', float('nan')):.4f} {rec.get('formula', '')[:60]}", flush=True)
    report(results, laws, methods)
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"results": results, "max_time": args.max_time}, fh, indent=1, allow_nan=True)
    return 0


def report(results, laws, methods):
    got = {(r["law"], r["method"]): r for r in results}
    for half in (*halves.HALVES, "both"):
        names = [law.name for law in laws if half == "both" or HALF[law.name] == half]
        if not names:
            continue
        print(f"\n{half}: {len(names)} laws")
        for m in methods:
            scores = [got[(n, m)].get("r2", -math.inf) for n in names if (n, m) in got]
            line = "" if m != "vorn" or "linear" not in methods else (
                f", below the line {sum(got[(n, 'vorn')].get('r2', -math.inf) < got[(n, 'linear')].get('r2', -math.inf) - 0.005 for n in names)}"
                f", constants {sum(bool(got[(n, 'vorn')].get('constant')) for n in names)}")
            print(f"  {m:7s} median R2 {statistics.median(scores):.4f}, accurate (R2 > 0.999) "
                  f"{sum(s > 0.999 for s in scores)}{line}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
