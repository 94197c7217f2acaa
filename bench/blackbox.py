"""Black-box accuracy: test R^2 on data with no short law behind it, one core, fixed budget.

The other benchmarks ask whether a method finds a known law. Here there is none
to find (diabetes is measured data; the Friedman targets carry noise and, for
friedman1, a sin of a product plus a square), so what counts is how well the
answer predicts fresh rows, and how long that answer is. Each data set is split
75/25 with train_test_split(test_size=0.25, random_state=seed) for seeds 0, 1, 2:

  diabetes  load_diabetes() (442 rows, 10 features; the seed changes the split only)
  friedman1 make_friedman1(n_samples=1000, noise=1.0, random_state=seed)
  friedman2 make_friedman2(n_samples=1000, noise=125, random_state=seed)
  friedman3 make_friedman3(n_samples=1000, noise=0.1, random_state=seed)

The parent makes every split once and hands the same arrays to every tool.

Tools (--tools, comma separated):
  vorn      VornRegressor(max_time=T), the installed default strategy
  pyoperon  pyoperon.sklearn.SymbolicRegressor(max_time=T, n_threads=1,
            random_state=seed), otherwise its defaults (T rounded to whole
            seconds, which is what it takes)
  linear    sklearn LinearRegression()
  hgb       sklearn HistGradientBoostingRegressor(random_state=seed)
linear and hgb run in the vorn interpreter. Each tool x set x seed runs in its
own subprocess with OMP_NUM_THREADS=1, so a crash or a hang costs one entry; a
run that outlives 3 x T + 60 s (--timeout) is killed and counts as failed.

Complexity, each tool's own measure, so compare within a column more than
across: vorn, result_.complexity (tokens of the chosen formula, operators
included); pyoperon, the length of the chosen tree in nodes (model_.Length, the
same as stats_["model_length"]; operon folds a variable's weight into the
variable's node), and in the JSON also "complexity_tokens", its infix string
counted token by token (numbers, variables, operators, function calls, 1 each);
linear, 2 x n_features + 1 (one coefficient and one variable per feature, plus
the intercept, operators not counted; with the adds and multiplies it would be
4 x n_features + 1); hgb, "-".

Setup (vorn_sr in one venv, the peer in another):

    python3 -m venv /work/venv
    /work/venv/bin/pip install scikit-learn pandas
    /work/venv/bin/pip install .                      # from the checkout
    python3 -m venv /work/peers-venv
    /work/peers-venv/bin/pip install pyoperon==0.6.2 numpy scikit-learn

Run (from the checkout; children inherit the niceness):

    OMP_NUM_THREADS=1 nice -n 10 /work/venv/bin/python bench/blackbox.py \\
        --peer-python /work/peers-venv/bin/python --max-time 10 --jobs 1 --json blackbox.json

48 runs at --max-time 10 (24 of them 10 s searches, plus 2 to 6 s of imports
per child) take about 8 minutes with --jobs 1.

Options: --sets (default diabetes,friedman1,friedman2,friedman3), --tools
(default vorn,pyoperon,linear,hgb), --max-time T (seconds, default 10),
--jobs N (subprocesses at once, default 1), --vorn-python and --peer-python
(interpreters for vorn, linear, hgb and for pyoperon; default this one),
--json PATH (every raw result), --timeout S (override the hard limit).

Output: one line per run on stderr as it ends; then two Markdown tables, rows
the data sets and columns the tools: the median test R^2 over the seeds, and
the median complexity. The last row is each tool's median over the sets. A
cell where some seeds failed shows how many of them the median is over.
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

import numpy as np

from _child import run_isolated, timed_fit

SETS = ("diabetes", "friedman1", "friedman2", "friedman3")
TOOLS = ("vorn", "pyoperon", "linear", "hgb")
SEEDS = (0, 1, 2)


def make_split(name, seed):
    from sklearn import datasets
    from sklearn.model_selection import train_test_split

    if name == "diabetes":
        X, y = datasets.load_diabetes(return_X_y=True)
    elif name == "friedman1":
        X, y = datasets.make_friedman1(n_samples=1000, noise=1.0, random_state=seed)
    elif name == "friedman2":
        X, y = datasets.make_friedman2(n_samples=1000, noise=125, random_state=seed)
    elif name == "friedman3":
        X, y = datasets.make_friedman3(n_samples=1000, noise=0.1, random_state=seed)
    else:
        raise ValueError(name)
    return train_test_split(X, y, test_size=0.25, random_state=seed)


# --------------------------------------------------------------------- child


def count_tokens(infix):
    """Tokens of an infix string: numbers, variables, operators, calls, 1 each.

    A minus that opens an operand ("(-1.5)", "* -2") is that operand's sign,
    not an operator; parentheses and commas are not counted."""
    count, prev = 0, None
    for tok in re.findall(r"\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?|[A-Za-z_]\w*|[-+*/^(),]", infix):
        if not (tok in "()," or (tok == "-" and (prev is None or prev in "(,+-*/^"))):
            count += 1
        prev = tok
    return count


def run_child(tool, seed, max_time, data_path, out_path):
    import warnings

    warnings.simplefilter("ignore")
    data = np.load(data_path)
    X, X_test, y, y_test = data["X"], data["X_test"], data["y"], data["y_test"]
    record = {"tool": tool, "seed": seed, "status": "ok"}
    try:
        if tool == "vorn":
            from vorn_sr.sklearn import VornRegressor

            est = VornRegressor(max_time=max_time)
        elif tool == "pyoperon":
            from pyoperon.sklearn import SymbolicRegressor

            est = SymbolicRegressor(max_time=max(1, int(round(max_time))), n_threads=1, random_state=seed)
        elif tool == "linear":
            from sklearn.linear_model import LinearRegression

            est = LinearRegression()
        elif tool == "hgb":
            from sklearn.ensemble import HistGradientBoostingRegressor

            est = HistGradientBoostingRegressor(random_state=seed)
        else:
            raise ValueError(f"unknown tool {tool}")
    except ImportError as e:
        record.update(status="unsupported", error=f"import: {e}")
        return _write(out_path, record)

    if not timed_fit(est, X, y, record):
        return _write(out_path, record)

    pred = np.asarray(est.predict(X_test), dtype=np.float64)
    if np.all(np.isfinite(pred)):
        # 1 - SS_res/SS_tot, as sklearn's r2_score computes it.
        record["test_r2"] = 1.0 - float(np.mean((pred - y_test) ** 2)) / float(np.var(y_test))
    else:
        record["test_r2"] = -math.inf
    if tool == "vorn":
        record["formula"] = str(est.result_)
        record["formula_python"] = est.result_.to_python()
        record["complexity"] = int(est.result_.complexity)
        record["levels_finished"] = int(getattr(est, "levels_finished_", -1))
        record["budget_exhausted"] = bool(getattr(est, "budget_exhausted_", False))
    elif tool == "pyoperon":
        record["formula"] = est.get_model_string(est.model_, precision=6)
        record["complexity"] = int(est.model_.Length)
        record["complexity_tokens"] = count_tokens(record["formula"])
        record["generations"] = int(est.stats_.get("generations", -1))
    elif tool == "linear":
        record["complexity"] = 2 * X.shape[1] + 1
    _write(out_path, record)


def _write(path, record):
    with open(path, "w") as fh:
        json.dump(record, fh, allow_nan=True)


# -------------------------------------------------------------------- parent


def run_one(name, tool, seed, args, workdir):
    python = args.peer_python if tool == "pyoperon" else args.vorn_python
    data_path = os.path.join(workdir, f"{name}.{seed}.npz")
    out_path = os.path.join(workdir, f"{name}.{seed}.{tool}.json")
    cmd = [python, os.path.abspath(__file__), "--child", tool, str(seed), repr(args.max_time), data_path, out_path]
    timeout = args.timeout if args.timeout is not None else 3 * args.max_time + 60
    base = {"set": name, "tool": tool, "seed": seed}
    return run_isolated(cmd, workdir, timeout, base, out_path)


def _cell(results, key, pattern):
    values = [r[key] for r in results if r.get("status") == "ok" and isinstance(r.get(key), (int, float))]
    if not values:
        return None, "fail" if any(r.get("status") != "unsupported" for r in results) else "n/a"
    med = statistics.median(values)
    text = format(med, pattern)
    return med, text if len(values) == len(results) else f"{text} ({len(values)}/{len(results)})"


def print_markdown(title, sets, tools, results, key, pattern):
    print(f"\n{title}\n")
    print("| set | " + " | ".join(tools) + " |")
    print("|---|" + "---:|" * len(tools))
    per_tool = {t: [] for t in tools}
    for name in sets:
        cells = []
        for t in tools:
            rs = [results[(name, t, s)] for s in SEEDS]
            if key == "complexity" and t == "hgb":
                cells.append("-")
                continue
            med, text = _cell(rs, key, pattern)
            if med is not None:
                per_tool[t].append(med)
            cells.append(text)
        print(f"| {name} | " + " | ".join(cells) + " |")
    overall = ["-" if not per_tool[t] else format(statistics.median(per_tool[t]), pattern) for t in tools]
    print("| **median** | " + " | ".join(overall) + " |")


def main(argv):
    if argv and argv[0] == "--child":
        tool, seed, max_time, data_path, out_path = argv[1:6]
        run_child(tool, int(seed), float(max_time), data_path, out_path)
        return 0

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--max-time", type=float, default=10.0)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--vorn-python", default=sys.executable)
    parser.add_argument("--peer-python", default=sys.executable)
    parser.add_argument("--json", default=None)
    parser.add_argument("--timeout", type=float, default=None)
    args = parser.parse_args(argv)

    sets = [s.strip() for s in args.sets.split(",") if s.strip()]
    tools = [t.strip() for t in args.tools.split(",") if t.strip()]
    for chosen, known, what in ((sets, SETS, "sets"), (tools, TOOLS, "tools")):
        unknown = [c for c in chosen if c not in known]
        if unknown or not chosen:
            parser.error(f"unknown or no {what} {unknown}; choose from {', '.join(known)}")

    tasks = [(name, tool, seed) for name in sets for seed in SEEDS for tool in tools]
    results = {}
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="vorn-blackbox-") as workdir:
        for name in sets:
            for seed in SEEDS:
                X, X_test, y, y_test = make_split(name, seed)
                np.savez(os.path.join(workdir, f"{name}.{seed}.npz"), X=X, X_test=X_test, y=y, y_test=y_test)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {pool.submit(run_one, *task, args, workdir): task for task in tasks}
            for done, fut in enumerate(concurrent.futures.as_completed(futures), 1):
                r = fut.result()
                results[futures[fut]] = r
                fit = "-" if r.get("fit_time") is None else f"{r['fit_time']:.2f}"
                r2 = "-" if r.get("test_r2") is None else f"{r['test_r2']:.4f}"
                print("[%d/%d] %-10s %-9s seed %d  %-11s fit %6s s  R2 %s  complexity %s%s"
                      % (done, len(tasks), r["set"], r["tool"], r["seed"], r["status"], fit, r2,
                         r.get("complexity", "-"), ("  " + r["error"]) if r.get("error") else ""),
                      file=sys.stderr, flush=True)
    total = time.perf_counter() - started

    print_markdown(f"Median test R^2 over seeds {', '.join(map(str, SEEDS))} (--max-time {args.max_time:g}, one core)",
                   sets, tools, results, "test_r2", ".4f")
    print_markdown("Median complexity (each tool's own measure; see bench/blackbox.py)",
                   sets, tools, results, "complexity", "g")
    failed = [r for r in results.values() if r["status"] != "ok"]
    for r in failed:
        print(f"\n{r['set']} {r['tool']} seed {r['seed']}: {r['status']}: {r.get('error', '')}")
    print(f"\n{len(tasks)} runs in {total:.0f} s wall, --max-time {args.max_time:g}, --jobs {args.jobs}")

    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"max_time": args.max_time, "jobs": args.jobs, "sets": sets, "tools": tools,
                       "seeds": list(SEEDS), "total_wall_time": total,
                       "results": [results[task] for task in tasks]}, fh, indent=1, allow_nan=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
