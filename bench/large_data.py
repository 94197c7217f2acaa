"""Large data: whether a fit keeps to max_time and how much memory it takes.

Fits ``VornRegressor(max_time=T)`` (the default strategy) on N rows of a
law of four variables, each fit in its own subprocess, and reports per fit:

- the wall time of ``fit`` alone (data made beforehand) and its ratio to T;
- the peak resident memory during the fit (VmHWM, reset through
  /proc/self/clear_refs just before ``fit``, so the data the child made
  count, its own making does not), the data's size (X and y as float64) and
  the ratio of the two;
- ``exact_``, ``selection_``, the chosen formula and the NMSE
  mean((pred - y)^2) / var(y) on 100 000 fresh noise-free rows.

Laws (--laws, comma separated; default rational,rational-noisy):

  rational        y = x0*x1/(x2 + x3), x_i uniform on [1, 3]: exact rows
  rational-noisy  the same plus Gaussian noise of 1% of y's standard deviation
  search          y = x0*sin(x1) + x2*x3, exact rows: no rational law of
                  monomials, so the searches and the confirmation on every
                  row run
  search-noisy    the same with 1% noise

Run (from the checkout, so that PYTHONPATH picks the checkout's package):

    PYTHONPATH=$PWD/python nice -n 10 /work/venv/bin/python bench/large_data.py \\
        --rows 2000000,20000000 --max-time 60 --json large.json

Options: --rows N[,N...] (default 2000000,20000000), --max-time T (default
60), --laws, --timeout S (a fit that outlives it is killed; default
3 x T + 120), --json PATH (every raw result). Each child has
OMP_NUM_THREADS=1. A 20 million row fit needs about 3 GB of free memory
besides the 0.8 GB of data.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

from _child import run_isolated

N_FRESH = 100_000
NOISE = 0.01
LAWS = {
    "rational": (lambda X: X[:, 0] * X[:, 1] / (X[:, 2] + X[:, 3]), 0.0),
    "rational-noisy": (lambda X: X[:, 0] * X[:, 1] / (X[:, 2] + X[:, 3]), NOISE),
    "search": (lambda X: X[:, 0] * np.sin(X[:, 1]) + X[:, 2] * X[:, 3], 0.0),
    "search-noisy": (lambda X: X[:, 0] * np.sin(X[:, 1]) + X[:, 2] * X[:, 3], NOISE),
}
_CHUNK = 1 << 20


def make_data(law, n_rows, seed):
    """(X, y) of the law on n_rows rows, made in chunks so that the making
    itself never holds more than the data."""
    f, noise = LAWS[law]
    rng = np.random.default_rng(seed)
    X = np.empty((n_rows, 4))
    y = np.empty(n_rows)
    for start in range(0, n_rows, _CHUNK):
        stop = min(start + _CHUNK, n_rows)
        X[start:stop] = rng.uniform(1.0, 3.0, size=(stop - start, 4))
        y[start:stop] = f(X[start:stop])
    if noise:
        scale = noise * float(np.std(y[: min(n_rows, _CHUNK)]))
        for start in range(0, n_rows, _CHUNK):
            stop = min(start + _CHUNK, n_rows)
            y[start:stop] += rng.normal(0.0, scale, size=stop - start)
    return X, y


def _status_mb(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def child(args):
    """One fit; writes its record as JSON to args.out."""
    X, y = make_data(args.law, args.n, seed=args.n % 1000 + 7)
    X_test = np.random.default_rng(99).uniform(1.0, 3.0, size=(N_FRESH, 4))
    y_test = LAWS[args.law][0](X_test)
    import vorn_sr
    from vorn_sr.sklearn import VornRegressor

    record = {"data_mb": (X.nbytes + y.nbytes) / 2**20, "rss_before_mb": _status_mb("VmRSS"),
              "package": os.path.dirname(vorn_sr.__file__)}
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # the peak resident size starts again from here
        record["peak_is_fit_only"] = True
    except OSError:
        record["peak_is_fit_only"] = False
    est = VornRegressor(max_time=args.max_time)
    start = time.perf_counter()
    est.fit(X, y)
    record["fit_time"] = time.perf_counter() - start
    record["peak_mb"] = _status_mb("VmHWM")
    pred = est.predict(X_test)
    record.update(
        status="ok",
        exact=bool(est.exact_),
        selection=est.selection_,
        note=est.selection_note_,
        front_size=len(est.pareto_front_),
        formula=est.result_.formula,
        nmse=float(np.mean((pred - y_test) ** 2) / np.var(y_test)),
    )
    with open(args.out, "w") as fh:
        json.dump(record, fh)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="2000000,20000000")
    parser.add_argument("--max-time", type=float, default=60.0)
    parser.add_argument("--laws", default="rational,rational-noisy")
    parser.add_argument("--timeout", type=float, default=None)
    parser.add_argument("--json", default=None)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--law", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    laws = args.laws.split(",")
    unknown = [law for law in laws if law not in LAWS]
    if unknown:
        parser.error(f"unknown law {unknown[0]!r}; one of {', '.join(LAWS)}")
    timeout = args.timeout or 3 * args.max_time + 120
    here = os.path.dirname(os.path.abspath(__file__))
    results = []
    header = (f"{'law':<15} {'rows':>10} {'fit s':>7} {'/T':>5} {'peak MB':>8} {'data MB':>8} {'peak/data':>9} "
              "exact  nmse      formula")
    print(header, flush=True)
    for n in (int(float(r)) for r in args.rows.split(",")):
        for law in laws:
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "result.json")
                cmd = [sys.executable, os.path.join(here, "large_data.py"), "--child", "--law", law, "--n", str(n),
                       "--max-time", str(args.max_time), "--out", out]
                r = run_isolated(cmd, tmp, timeout, {"law": law, "rows": n, "max_time": args.max_time}, out)
            results.append(r)
            if r.get("status") != "ok":
                print(f"{law:<15} {n:>10} failed: {r.get('error')}", flush=True)
                continue
            print(f"{law:<15} {n:>10} {r['fit_time']:7.1f} {r['fit_time'] / args.max_time:5.2f} {r['peak_mb']:8.0f} "
                  f"{r['data_mb']:8.0f} {r['peak_mb'] / r['data_mb']:9.2f} {str(r['exact']):<6} {r['nmse']:.1e}  "
                  f"{r['formula'][:60]}", flush=True)
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(results, fh, indent=1)


if __name__ == "__main__":
    main()
