"""Shows that two source trees of the pure-Python package fit the same, bit for bit.

    python bench/same_fits.py --old OLD_DIR --new NEW_DIR [--extension PATH] [--cases a,b,...]

OLD_DIR and NEW_DIR each hold a ``vorn_sr/`` package directory of Python
files and no compiled extension (for example a worktree of the code before a
restructuring and the checkout after it). Both trees are run against ONE
built extension: the ``_core`` shared library of the vorn_sr installed in
this interpreter, or ``--extension``. For each tree the package is copied into
a temporary directory with that library beside it.

Every case runs in a fresh subprocess (this interpreter, PYTHONPATH set to the
tree's temporary directory, a fresh temporary working directory) that prints
one JSON record of everything a user sees of its fits: every front entry
(formula text, complexity, error and postfix tokens with every number as
float.hex), the chosen entry, how it was chosen, predictions at fixed new
rows, the SymPy and LaTeX exports, the equations_ table as text, the verbose
output, pickles, model files, checkpoint files, command-line output and any
exception raised, as "<type>: <message>".

Each case runs twice on OLD (--repeats) and once on NEW. Where OLD's records
differ among themselves the case depends on the clock or on thread timing: it
is reported as ``unstable (timing)`` and not counted as a difference.
Otherwise OLD and NEW must agree exactly; the script prints ``same`` or
``differs:`` with the first differing fields for each case, then a summary,
and exits 1 if any case differs. The case processes run with a fixed
PYTHONHASHSEED and a fixed MALLOC_PERTURB_ (see run_case), so that both trees
start from the same hash seed and the same heap fill.

The cases keep max_complexity small and any time budget far above what the
search needs, so that no clock cuts a search short and every case is stable.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import hashlib
import importlib.util
import io
import json
import os
import re
import shutil
import site
import subprocess
import sys
import tempfile
import time
import traceback
from fractions import Fraction

import numpy as np

# How long one case may take in its subprocess before it counts as hung.
CASE_TIMEOUT_SECONDS = 900
# How many differing fields a "differs:" line names.
SHOWN_DIFFERENCES = 4

# ---------------------------------------------------------------------------
# Canonical records: every number as float.hex, paths of the run replaced.
# ---------------------------------------------------------------------------

# Filled in by the child process: (path, placeholder) pairs replaced in every
# string of a record, so that temporary directories do not count as results.
_PATH_PLACEHOLDERS: list = []

_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def _text(value):
    text = str(value)
    for path, placeholder in _PATH_PLACEHOLDERS:
        text = text.replace(path, placeholder)
    return _ADDRESS.sub(" at 0x?", text)


def canon(value):
    """A JSON-ready form of `value` in which equal values are equal bit for bit."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, (np.bool_,)):
        return bool(value)
    if isinstance(value, int):
        return value
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value).hex()
    if isinstance(value, (complex, np.complexfloating)):
        return {"re": float(value.real).hex(), "im": float(value.imag).hex()}
    if isinstance(value, Fraction):
        return f"Fraction({value.numerator}/{value.denominator})"
    if isinstance(value, str):
        return _text(value)
    if isinstance(value, bytes):
        return {"sha256": hashlib.sha256(value).hexdigest(), "size": len(value)}
    if isinstance(value, np.ndarray):
        return canon(value.tolist())
    if isinstance(value, (list, tuple)):
        return [canon(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return sorted((canon(v) for v in value), key=lambda v: json.dumps(v, sort_keys=True))
    if isinstance(value, dict):
        return {_text(k): canon(v) for k, v in value.items()}
    return _text(repr(value))


def error_text(exc):
    return f"{type(exc).__name__}: {_text(exc)}"


def guarded(fn, *args, **kwargs):
    """fn's canonical value, or {"error": "<type>: <message>"}: an exception is a result too."""
    try:
        return canon(fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - every exception is recorded
        traceback.print_exc(file=sys.stderr)
        return {"error": error_text(exc)}


# Progress bars are drawn by whichever search thread moves the percentage
# first, so which percentages appear, their counts and the seconds they show
# vary from run to run; what each level's bar counts to does not.
_PROGRESS = re.compile(
    r"\r?[ \t]*\[VORN\] L(\d+) Progress: \[[^\]]*\] \d+% \(\d+/(\d+)\) \| [0-9.]+s \(Est: [-0-9.a-z]+s\)[ \t]*"
)
_PROGRESS_MARK = re.compile(r"(\x00L\d+/\d+\x00)(?:\1)*")
# Durations the searches print ("processed in 634.404µs", "1.2s").
_DURATION = re.compile(r"(?<![\w.])\d+(?:\.\d+)?(?:ns|\u00b5s|us|ms|s|min)\b")


def normalized_output(text):
    """Console output with the parts that depend on the clock or on thread
    timing replaced: each level's progress bar becomes one line saying what
    it counted to, each duration becomes <time>."""
    text = _PROGRESS.sub(lambda m: f"\x00L{m.group(1)}/{m.group(2)}\x00", text)
    text = _PROGRESS_MARK.sub(
        lambda m: "[progress of level {} over {} candidates]".format(*m.group(1).strip("\x00L").split("/")), text
    )
    return _text(_DURATION.sub("<time>", text))


@contextlib.contextmanager
def captured_output():
    """Captures what is printed through sys.stdout, sys.stderr and straight to
    file descriptor 1 (as the engine's own prints do); yields a dict filled on exit."""
    out = {}
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as raw:
        os.dup2(raw.fileno(), 1)
        py_out, py_err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(py_out), contextlib.redirect_stderr(py_err):
                yield out
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
            raw.seek(0)
            out["stdout"] = normalized_output(py_out.getvalue())
            out["stderr"] = normalized_output(py_err.getvalue())
            fd_text = raw.read().decode("utf-8", "replace")
            if fd_text:
                out["fd1"] = normalized_output(fd_text)


def file_record(path, with_text=True):
    """A file a fit wrote: its bytes' SHA-256, and its text."""
    if not os.path.exists(path):
        return {"missing": True}
    with open(path, "rb") as file:
        data = file.read()
    record = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    if with_text:
        record["text"] = _text(data.decode("utf-8", "replace"))
    return record


# How long each fit of the case took (reported, never compared).
FIT_SECONDS: list = []

# ---------------------------------------------------------------------------
# What a user sees of a fitted estimator
# ---------------------------------------------------------------------------


def entry_record(result):
    """One front entry: formula text, complexity, error, postfix tokens and renderings."""
    return {
        "formula": guarded(lambda: result.formula),
        "complexity": guarded(lambda: result.complexity),
        "error": guarded(lambda: float(result.error)),
        "postfix": guarded(result._postfix),
        "latex": guarded(result.to_latex),
        "python": guarded(result.to_python),
    }


def predictions(est, X_new):
    return np.asarray(est.predict(X_new), dtype=np.float64)


def pickle_record(est, X_new):
    """pickle.dumps round trip: the bytes, which module globals they name,
    and whether the loaded estimator predicts the same."""
    import pickle

    names = []

    class NamingUnpickler(pickle.Unpickler):
        # Records every module global the pickle refers to: a class or
        # function that moved would change what old pickles need.
        def find_class(self, module, name):
            names.append(f"{module}.{name}")
            return super().find_class(module, name)

    data = pickle.dumps(est)
    loaded = NamingUnpickler(io.BytesIO(data)).load()
    before, after = predictions(est, X_new), predictions(loaded, X_new)
    return {
        "sha256": hashlib.sha256(data).hexdigest(),
        "globals": sorted(set(names)),
        "loaded_predict": after,
        "predict_equal": bool(np.array_equal(before.view(np.uint64), after.view(np.uint64))),
        "loaded_front": [entry_record(r) for r in loaded.pareto_front_],
        "loaded_selection": [getattr(loaded, "selection_", None), getattr(loaded, "exact_", None)],
    }


def model_file_record(est, X_new, path="model.json"):
    """save_model / load_model round trip: the file and the loaded estimator's predictions."""
    import vorn_sr

    est.save_model(path)
    record = {"file": file_record(path)}
    loaded = vorn_sr.load_model(path)
    before, after = predictions(est, X_new), predictions(loaded, X_new)
    record["loaded_predict"] = canon(after)
    record["predict_equal"] = bool(np.array_equal(before.view(np.uint64), after.view(np.uint64)))
    record["loaded_sympy"] = guarded(lambda: str(loaded.sympy()))
    os.remove(path)
    return record


_FITTED_ATTRIBUTES = (
    "selection_", "selection_note_", "exact_", "budget_exhausted_", "levels_finished_", "units_",
    "n_features_in_", "feature_names_in_",
)


def estimator_record(est, X_new, X=None, y=None, extras=True):
    """Everything a user sees of a fitted VornRegressor."""
    import sympy

    record = {"params": guarded(lambda: {k: v for k, v in est.get_params(deep=False).items() if k != "client"})}
    front = list(est.pareto_front_)
    record["front"] = [entry_record(r) for r in front]
    record["chosen"] = next((i for i, r in enumerate(front) if r is est.result_), None)
    record["result"] = entry_record(est.result_)
    for name in _FITTED_ATTRIBUTES:
        record[name] = guarded(getattr, est, name, None)
    record["predict"] = guarded(predictions, est, X_new)
    if X is not None:
        record["score"] = guarded(est.score, X, y)
    record["sympy"] = guarded(lambda: str(est.sympy()))
    record["sympy_srepr"] = guarded(lambda: sympy.srepr(est.sympy()))
    record["latex"] = guarded(est.latex)
    record["equations_text"] = guarded(lambda: est.equations_.to_string())
    record["equations_csv"] = guarded(lambda: est.equations_.to_csv(index=False))
    if extras:
        record["pickle"] = guarded(pickle_record, est, X_new)
        record["model_file"] = guarded(model_file_record, est, X_new)
    return record


_CLUSTER_MODULES = (f"{os.sep}distributed{os.sep}", f"{os.sep}tornado{os.sep}", f"{os.sep}asyncio{os.sep}")


def fit_record(make, X, y, X_new, fit_kwargs=None, extras=True):
    """Builds an estimator with make(), fits it while capturing its console
    output and warnings, and records the fit (or the exception it raised)."""
    import warnings

    record = {}
    est = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with captured_output() as output:
            started = time.perf_counter()
            try:
                est = make()
                est.fit(X, y, **(fit_kwargs or {}))
            except Exception as exc:  # noqa: BLE001 - an exception is a result too
                traceback.print_exc(file=sys.__stderr__)
                record["error"] = error_text(exc)
                est = None
            FIT_SECONDS.append(round(time.perf_counter() - started, 2))
    record["output"] = output
    # Every warning the fit raised, by the package or by a library on its
    # behalf, except the Dask cluster's own, which follow its threads' timing.
    record["warnings"] = [
        f"{w.category.__name__}: {_text(w.message)}" for w in caught
        if not any(part in w.filename for part in _CLUSTER_MODULES)
    ]
    if est is not None:
        record["fit"] = estimator_record(est, X_new, X, y, extras=extras)
    return record, est


def regressor(**params):
    from vorn_sr.sklearn import VornRegressor

    params.setdefault("verbose", 2)
    return lambda: VornRegressor(**params)


def simple_case(X, y, X_new, fit_kwargs=None, **params):
    record, _ = fit_record(regressor(**params), X, y, X_new, fit_kwargs)
    return record


# ---------------------------------------------------------------------------
# The cases: fixed data from fixed seeds
# ---------------------------------------------------------------------------

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def _rng(seed):

    return np.random.default_rng(seed)


@case
def levels_knee():
    """The level search, chosen by the knee, on a noisy quadratic."""

    x = np.linspace(-2, 2, 50)
    y = x**2 + x + 0.01 * _rng(1).standard_normal(50)
    X_new = np.array([[-3.0], [-0.5], [0.25], [2.5]])
    return simple_case(x[:, None], y, X_new, strategy="levels", max_complexity=6)


@case
def levels_accuracy_operators():
    """The level search over an operator subset, chosen by the lowest error."""

    rng = _rng(2)
    X = rng.uniform(0.5, 2.0, (60, 2))
    y = X[:, 0] * np.exp(-X[:, 1]) + 0.001 * rng.standard_normal(60)
    X_new = np.array([[1.0, 1.0], [0.3, 2.5], [2.5, 0.1]])
    return simple_case(X, y, X_new, strategy="levels", model_selection="accuracy", max_complexity=6,
                       operators=["+", "-", "*", "/", "Exp"])


@case
def deepening_accuracy():
    """The default strategy chosen by the lowest error, on a line with 1% noise."""

    x = np.linspace(-2, 2, 100)
    y = 2.5 * x + 1 + 0.01 * _rng(3).standard_normal(100)
    X_new = np.array([[-2.5], [0.0], [0.001], [3.0]])
    return simple_case(x[:, None], y, X_new, model_selection="accuracy", max_complexity=6)


@case
def deepening_operators():
    """The default strategy over an operator subset."""

    rng = _rng(4)
    X = rng.uniform(0.2, 3.0, (80, 2))
    y = np.sin(X[:, 0]) * np.sqrt(X[:, 1])
    X_new = np.array([[1.0, 1.0], [0.1, 4.0], [3.5, 0.5]])
    return simple_case(X, y, X_new, max_complexity=6, operators=["+", "-", "*", "/", "Sqrt", "Sin"])


@case
def allow_complex():
    """Complex intermediates admitted: the real part of a square root over negative rows."""

    x = np.linspace(-1.0, 2.0, 40)
    y = np.sqrt(np.maximum(x, 0.0)) * 1.5
    X_new = np.array([[-2.0], [0.0], [0.5], [3.0]])
    return simple_case(x[:, None], y, X_new, max_complexity=5, allow_complex=True)


def _polynomial():
    """x**4 - x**3 + 0.5*y**2 - y: a polynomial the linear algebra finds."""
    rng = _rng(5)
    X = rng.uniform(-2, 2, (60, 2))
    y = X[:, 0] ** 4 - X[:, 0] ** 3 + 0.5 * X[:, 1] ** 2 - X[:, 1]
    return X, y, [[0.5, -0.5], [2.5, 1.0], [-3.0, 3.0]]


def _power_law():
    """2.5*x**1.5: a power law the linear algebra finds."""
    rng = _rng(6)
    X = rng.uniform(0.5, 4.0, (40, 1))
    return X, 2.5 * X[:, 0] ** 1.5, [[1.0], [5.0], [0.1]]


def _rational():
    """(u+v)/(1+u*v): a sparse rational law the linear algebra finds."""
    rng = _rng(7)
    X = rng.uniform(0.05, 0.95, (50, 2))
    return X, (X[:, 0] + X[:, 1]) / (1 + X[:, 0] * X[:, 1]), [[0.5, 0.5], [0.9, 0.1], [1.5, 2.0]]


def _dictionary_terms():
    """1.5*exp(x) + 0.7*sin(y): a sum of dictionary terms."""
    rng = _rng(8)
    X = rng.uniform(-2, 2, (60, 2))
    return X, 1.5 * np.exp(X[:, 0]) + 0.7 * np.sin(X[:, 1]), [[0.0, 0.0], [1.0, -1.0], [2.5, 3.0]]


def _search_only():
    """x*exp(-0.7*x): a law only the search finds."""
    rng = _rng(9)
    X = rng.uniform(0.2, 4.0, (60, 1))
    return X, X[:, 0] * np.exp(-0.7 * X[:, 0]), [[0.5], [2.0], [5.0]]


def _power_law_factor():
    """x0*exp(-0.7*x1): a law found through the power-law factor."""
    # Drawn so that the fit of log|y| on the columns' logs shows x0's exponent.
    rng = _rng(11)
    X = rng.uniform(0.5, 3.0, (60, 2))
    return X, X[:, 0] * np.exp(-0.7 * X[:, 1]), [[1.0, 1.0], [0.5, 2.0], [4.0, 0.1]]

_LAWS = {
    "polynomial": _polynomial,
    "power_law": _power_law,
    "rational": _rational,
    "dictionary_terms": _dictionary_terms,
    "search_only": _search_only,
    "power_law_factor": _power_law_factor,
}


def _law_case(law, max_time):
    def run():
        X, y, X_new = _LAWS[law]()
        params = {"max_complexity": 6, "max_time": max_time}
        if max_time is not None and law == "polynomial":
            # The look's law has 13 tokens; with a budget, the search for a
            # shorter exact twin then runs until its share of the budget is
            # spent (there is none to find), so how many levels its progress
            # lines reach depends on the clock. Its result does not.
            params.update(max_time=10, verbose=0)
        return simple_case(X, y, np.array(X_new), **params)

    run.__name__ = f"law_{law}_{'budget' if max_time else 'unlimited'}"
    run.__doc__ = f"{_LAWS[law].__doc__.rstrip('.')} ({'with' if max_time else 'no'} time budget)"
    return run


for _law in _LAWS:
    case(_law_case(_law, None))
    case(_law_case(_law, 30))


@case
def noisy_held_out():
    """Noisy data without a short law: held-out choice, the line, sums of terms."""
    rng = _rng(11)
    X = rng.uniform(-2, 2, (300, 4))
    y = np.sin(X[:, 0]) * X[:, 1] + 0.3 * X[:, 2] ** 2 + 0.05 * rng.standard_normal(300)
    X_new = np.array([[0.0, 0.0, 0.0, 0.0], [1.0, -1.0, 0.5, 2.0], [2.5, 2.5, -2.5, 0.0]])
    # A budget some six times what the fit takes: every stage ends by itself.
    return simple_case(X, y, X_new, max_complexity=5, max_time=120)


@case
def kepler_few_rows():
    """Kepler's third law from the eight planets: description-length choice."""
    a = np.array([0.387098, 0.723332, 1.000001018, 1.523679, 5.2044, 9.5826, 19.2184, 30.11])
    T = np.array([87.9691, 224.701, 365.256363, 686.980, 4332.59, 10759.22, 30688.5, 60182.0])
    metres, seconds = a[:, None] * 1.495978707e11, T * 86400.0
    X_new = np.array([[0.5], [2.77], [39.5]]) * 1.495978707e11
    return simple_case(metres, seconds, X_new, max_complexity=6, max_time=30)


@case
def huge_magnitudes():
    """Columns near 1e20 and a target near 1e30: the scaled path."""
    rng = _rng(12)
    X = rng.uniform(1e20, 5e20, (60, 2))
    y = 1e10 * X[:, 0] * np.exp(-0.5 * X[:, 1] / 1e20)
    X_new = np.array([[2e20, 2e20], [1e19, 6e20], [7e20, 1e20]])
    return simple_case(X, y, X_new, max_complexity=6)


@case
def units_coulomb():
    """Coulomb's law with units: the dimensionless reduction."""
    import pandas as pd

    rng = _rng(0)
    X = pd.DataFrame({
        "q1": rng.uniform(1e-6, 5e-6, 200),
        "q2": rng.uniform(1e-6, 5e-6, 200),
        "eps": rng.uniform(8e-12, 9e-12, 200),
        "r": rng.uniform(0.1, 2.0, 200),
    })
    F = X.q1 * X.q2 / (4 * np.pi * X.eps * X.r**2)
    X_new = pd.DataFrame({"q1": [2e-6, 4e-6], "q2": [3e-6, 1e-6], "eps": [8.5e-12, 8.1e-12], "r": [0.5, 1.5]})
    units = {"X_units": {"q1": "C", "q2": "C", "eps": "F/m", "r": "m"}, "y_units": "N"}
    return simple_case(X, F, X_new, fit_kwargs=units, max_time=60)


@case
def sample_weights():
    """Row weights: whole weights, zeros that drop rows, on a noisy law."""
    rng = _rng(13)
    X = rng.uniform(-1, 2, (80, 2))
    y = X[:, 0] * X[:, 1] + np.cos(X[:, 0]) + 0.01 * rng.standard_normal(80)
    w = rng.integers(0, 4, 80).astype(float)
    X_new = np.array([[0.0, 0.0], [1.0, 2.0], [-1.5, 0.5]])
    return simple_case(X, y, X_new, fit_kwargs={"sample_weight": w}, max_complexity=6)


@case
def checkpoint_levels():
    """A checkpointed level search, then a deeper one continuing from its file."""
    rng = _rng(14)
    X = rng.uniform(0.5, 2.0, (50, 2))
    y = X[:, 0] / (1 + X[:, 1] ** 2) + 0.01 * rng.standard_normal(50)
    X_new = np.array([[1.0, 1.0], [0.2, 3.0]])
    path = "levels.ckpt"
    record = {}
    record["first"], _ = fit_record(regressor(strategy="levels", max_complexity=5, checkpoint=path), X, y, X_new)
    record["first_file"] = guarded(file_record, path, False)
    record["continued"], _ = fit_record(regressor(strategy="levels", max_complexity=6, checkpoint=path), X, y, X_new)
    record["continued_file"] = guarded(file_record, path, False)
    record["other_data"], _ = fit_record(
        regressor(strategy="levels", max_complexity=6, checkpoint=path), X, y + 1.0, X_new, extras=False)
    return record


@case
def checkpoint_and_warm_start():
    """The default strategy with a checkpoint file, a second fit on the finished
    file, and warm starts in memory."""
    rng = _rng(15)
    X = rng.uniform(0.5, 3.0, (60, 2))
    y = np.log(X[:, 0] + X[:, 1]) * X[:, 1] + 0.01 * rng.standard_normal(60)
    X_new = np.array([[1.0, 1.0], [0.2, 4.0], [3.5, 0.3]])
    path = "deep.ckpt"
    record = {}
    record["first"], _ = fit_record(regressor(max_complexity=5, checkpoint=path), X, y, X_new)
    record["first_file"] = guarded(file_record, path, False)
    record["again"], _ = fit_record(regressor(max_complexity=5, checkpoint=path), X, y, X_new)
    record["again_file"] = guarded(file_record, path, False)

    from vorn_sr.sklearn import VornRegressor

    est = VornRegressor(max_complexity=4, warm_start=True, verbose=2)
    record["warm_first"], _ = fit_record(lambda: est, X, y, X_new)
    record["warm_deeper"], _ = fit_record(lambda: est.set_params(max_complexity=5), X, y, X_new)
    return record


@case
def dask_client():
    """Scoring on an in-process Dask cluster."""
    try:
        import distributed
    except ImportError as exc:
        return {"skipped": f"distributed is not importable: {error_text(exc)}"}
    import logging

    logging.getLogger("distributed").setLevel(logging.ERROR)
    rng = _rng(16)
    X = rng.uniform(0.5, 2.0, (60, 2))
    # An exact law that the search over every column finds (no look does),
    # so that its levels are scored on the cluster and no sum of terms is
    # refitted; and noisy data for the level search.
    exact = np.sin(X[:, 0]) * np.exp(-0.5 * X[:, 1])
    noisy = X[:, 0] * np.exp(-X[:, 1]) + np.sin(X[:, 0]) + 0.01 * rng.standard_normal(60)
    X_new = np.array([[1.0, 1.0], [0.2, 3.0]])
    with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        record = {}
        record["deepening"], _ = fit_record(regressor(max_complexity=6, client=client), X, exact, X_new)
        record["levels"], _ = fit_record(regressor(max_complexity=5, strategy="levels", client=client),
                                         X, noisy, X_new)
    return record


def _run_cli(argv):
    """vorn_sr.cli.main in this process: exit status and what it printed."""
    from vorn_sr import cli

    with captured_output() as output:
        try:
            status = cli.main(argv)
        except SystemExit as exit:
            status = f"SystemExit({exit.code!r})"
        except Exception as exc:  # noqa: BLE001
            status = error_text(exc)
    return {"argv": argv, "status": status, "output": output}


@case
def command_line():
    """vorn-sr fit and vorn-sr predict on a small CSV."""
    import pandas as pd

    rng = _rng(17)
    n = 50
    frame = pd.DataFrame({"v": rng.uniform(10, 30, n), "theta": rng.uniform(0.1, 1.4, n),
                          "g": rng.uniform(9.78, 9.90, n)})
    frame["range"] = frame.v**2 * np.sin(2 * frame.theta) / frame.g
    frame.to_csv("throws.csv", index=False, float_format="%.12f")
    pd.DataFrame({"v": [10.0, 20.0, 20.0], "theta": [0.7853981633974483, 0.5, 1.0],
                  "g": [9.81, 9.81, 1.62]}).to_csv("new.csv", index=False)
    record = {"fit": _run_cli(["fit", "throws.csv", "--target", "range", "--units", "v=m/s", "theta=",
                               "g=m/s**2", "range=m", "--max-time", "60", "--verbose"])}
    record["front_csv"] = guarded(file_record, "throws.front.csv")
    record["model_json"] = guarded(file_record, "throws.model.json")
    record["predict"] = _run_cli(["predict", "throws.model.json", "new.csv"])
    record["levels"] = _run_cli(["fit", "throws.csv", "--target", "range", "--features", "v,theta,g",
                                 "--strategy", "levels", "--max-complexity", "5", "--operators", "+,-,*,/,Sin",
                                 "--out", "levels"])
    record["levels_model_json"] = guarded(file_record, "levels.model.json")
    record["levels_predict"] = _run_cli(["predict", "levels.model.json", "new.csv"])
    record["unknown_column"] = _run_cli(["fit", "throws.csv", "--target", "height"])
    record["not_a_model"] = _run_cli(["predict", "throws.csv", "new.csv"])
    return record


@case
def errors():
    """Refusals: the exceptions and messages a user gets."""
    import pandas as pd

    from vorn_sr.sklearn import VornRegressor
    import vorn_sr

    rng = _rng(18)
    X = rng.uniform(1, 2, (30, 2))
    y = X[:, 0] + X[:, 1]
    frame = pd.DataFrame(X, columns=["m", "v"])
    record = {}
    record["model_selection"] = guarded(lambda: VornRegressor(model_selection="knee").fit(X, y))
    record["strategy"] = guarded(lambda: VornRegressor(strategy="fast").fit(X, y))
    record["operator"] = guarded(lambda: VornRegressor(operators=["Plus", "Frobnicate"]).fit(X, y))
    record["max_time"] = guarded(lambda: VornRegressor(max_time=-1).fit(X, y))
    record["weights"] = guarded(lambda: VornRegressor().fit(X, y, sample_weight=-np.ones(30)))
    record["units_missing_constant"] = guarded(
        lambda: VornRegressor(max_time=5).fit(frame, y, X_units={"m": "kg", "v": "m/s"}, y_units="J/K"))
    record["units_bad_string"] = guarded(
        lambda: VornRegressor().fit(frame, y, X_units={"m": "kilofrob", "v": "m/s"}, y_units="J"))
    with open("broken.json", "w") as file:
        file.write('{"format": "vorn_sr model", "format_version": 1}')
    record["load_model"] = guarded(vorn_sr.load_model, "broken.json")
    record["not_fitted"] = guarded(lambda: VornRegressor().predict(X))
    return record


# ---------------------------------------------------------------------------
# The child: one case in a fresh process
# ---------------------------------------------------------------------------


def run_case_here(name):
    """Runs one case in this process and writes {"record", "seconds", "fits"} as JSON
    to the original standard output; anything else printed goes to standard error."""
    real_stdout = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = io.TextIOWrapper(os.fdopen(os.dup(2), "wb"), encoding="utf-8", line_buffering=True)

    tree = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    _PATH_PLACEHOLDERS[:] = [(os.getcwd(), "<cwd>"), (os.path.realpath(os.getcwd()), "<cwd>")]
    if tree:
        _PATH_PLACEHOLDERS.extend([(tree, "<tree>"), (os.path.realpath(tree), "<tree>")])
    started = time.perf_counter()
    try:
        import vorn_sr

        where = os.path.realpath(vorn_sr.__file__)
        if tree and not where.startswith(os.path.realpath(tree) + os.sep):
            raise RuntimeError(f"vorn_sr was imported from {where}, not from the tree under test")
        record = CASES[name]()
    except BaseException as exc:  # noqa: BLE001 - the case's exception is its result
        traceback.print_exc()
        record = {"error": error_text(exc)}
    seconds = time.perf_counter() - started
    payload = json.dumps({"record": canon(record), "seconds": seconds, "fits": FIT_SECONDS}, sort_keys=True)
    os.write(real_stdout, payload.encode("utf-8") + b"\n")
    os.close(real_stdout)
    sys.stdout.flush()


# ---------------------------------------------------------------------------
# The parent: prepare the trees, run the cases, compare
# ---------------------------------------------------------------------------


def default_extension():
    """The _core library of the vorn_sr installed in this interpreter, located
    without running the package's Python code."""
    places = []
    found = importlib.util.find_spec("vorn_sr")  # finds the package; its __init__ does not run
    if found is not None and found.submodule_search_locations:
        places += list(found.submodule_search_locations)
    roots = list(site.getsitepackages()) if hasattr(site, "getsitepackages") else []
    roots.append(site.getusersitepackages())
    places += [os.path.join(root, "vorn_sr") for root in roots]
    for place in places:
        found = sorted(glob.glob(os.path.join(place, "_core*.so")) + glob.glob(os.path.join(place, "_core*.pyd")))
        if found:
            return found[0]
    raise SystemExit("no built vorn_sr extension found in this interpreter; give one with --extension")


def prepare_tree(source, extension, into):
    """A copy of source/vorn_sr with the extension beside it, under `into`."""
    package = os.path.join(source, "vorn_sr")
    if not os.path.isdir(package):
        raise SystemExit(f"{source} holds no vorn_sr/ package directory")
    os.makedirs(into)
    shutil.copytree(package, os.path.join(into, "vorn_sr"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "_core*.so", "_core*.pyd"))
    shutil.copy2(extension, os.path.join(into, "vorn_sr", os.path.basename(extension)))
    return into


def run_case(tree_dir, name, scratch, malloc_perturb):
    """One case in a fresh subprocess against the prepared tree:
    (record, the process's seconds, the seconds of each fit)."""
    cwd = tempfile.mkdtemp(prefix=f"{name}-", dir=scratch)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    # A fixed hash seed, so that both trees iterate sets of strings alike.
    env.update(PYTHONPATH=tree_dir, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1",
               MPLBACKEND="Agg")
    # glibc fills fresh and freed heap blocks with this byte. The constant
    # refits of a fit (SciPy's least_squares with method="lm") were seen to
    # depend on what freshly allocated memory held, so that one tree's
    # ill-conditioned sums of terms came out different in the last bits from
    # one process to the next; a fixed fill makes those runs repeat.
    env.pop("MALLOC_PERTURB_", None)
    if malloc_perturb:
        env["MALLOC_PERTURB_"] = str(malloc_perturb)
    runner = os.path.join(scratch, "same_fits_runner.py")
    started = time.perf_counter()
    try:
        done = subprocess.run([sys.executable, runner, "--run-case", name], cwd=cwd, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CASE_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return {"error": f"the case ran longer than {CASE_TIMEOUT_SECONDS} s"}, time.perf_counter() - started, []
    finally:
        shutil.rmtree(cwd, ignore_errors=True)
    seconds = time.perf_counter() - started
    lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
    try:
        payload = json.loads(lines[-1])
        return payload["record"], seconds, payload.get("fits", [])
    except (IndexError, ValueError, KeyError):
        tail = done.stderr.decode("utf-8", "replace").strip().splitlines()[-3:]
        record = {"error": f"the case's process exited with status {done.returncode} without a record",
                  "stderr_tail": tail}
        return record, seconds, []


def flatten(value, path="", out=None):
    """{field path: leaf value} of a record, in order."""
    out = {} if out is None else out
    if isinstance(value, dict):
        if not value:
            out[path] = {}
        for key in value:
            flatten(value[key], f"{path}.{key}" if path else str(key), out)
    elif isinstance(value, list):
        out[f"{path}.len"] = len(value)
        for i, item in enumerate(value):
            flatten(item, f"{path}[{i}]", out)
    else:
        out[path] = value
    return out


_MISSING = "<absent>"


def differences(a, b):
    """The fields in which two records differ, in record order."""
    fa, fb = flatten(a), flatten(b)
    keys = list(fa) + [k for k in fb if k not in fa]
    return [(k, fa.get(k, _MISSING), fb.get(k, _MISSING)) for k in keys if fa.get(k, _MISSING) != fb.get(k, _MISSING)]


def _short(value, width=110):
    text = json.dumps(value, ensure_ascii=False) if not isinstance(value, str) else repr(value)
    return text if len(text) <= width else text[: width - 3] + "..."


def _around_difference(a, b, context=30, width=90):
    """Two long texts shown from just before where they first differ."""
    first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    start = max(0, first - context)

    def window(text):
        piece = repr(text[start:start + width])
        return ("..." if start else "") + piece + ("..." if start + width < len(text) else "")

    return window(a), window(b)


def describe_differences(diffs):
    shown = []
    for key, old, new in diffs[:SHOWN_DIFFERENCES]:
        if isinstance(old, str) and isinstance(new, str):
            old_text, new_text = _around_difference(old, new)
        else:
            old_text, new_text = _short(old), _short(new)
        shown.append(f"{key}: {old_text} -> {new_text}")
    more = len(diffs) - SHOWN_DIFFERENCES
    return "; ".join(shown) + (f"; and {more} more" if more > 0 else "")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", help="a directory holding the vorn_sr/ package before the change")
    parser.add_argument("--new", help="a directory holding the vorn_sr/ package after the change")
    parser.add_argument("--extension", help="the built _core library (default: the installed vorn_sr's)")
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--keep-records", metavar="DIR", help="write each run's JSON record into DIR")
    parser.add_argument("--repeats", type=int, default=2, metavar="N",
                        help="runs of each case on OLD; records that differ among them mark it unstable (default 2)")
    parser.add_argument("--malloc-perturb", type=int, default=85, metavar="BYTE",
                        help="MALLOC_PERTURB_ of the case processes (default 85; 0 leaves the heap as it comes)")
    parser.add_argument("--run-case", metavar="NAME", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.run_case:
        run_case_here(args.run_case)
        return 0
    if args.list:
        for name, fn in CASES.items():
            print(f"{name}: {(fn.__doc__ or '').strip().splitlines()[0] if fn.__doc__ else ''}")
        return 0
    if not args.old or not args.new:
        parser.error("--old and --new are required")
    names = list(CASES) if not args.cases else [n.strip() for n in args.cases.split(",") if n.strip()]
    unknown = [n for n in names if n not in CASES]
    if unknown:
        parser.error(f"unknown cases: {', '.join(unknown)}; --list shows them")
    extension = os.path.abspath(args.extension) if args.extension else default_extension()
    if not os.path.isfile(extension):
        parser.error(f"no extension file {extension}")
    print(f"extension: {extension}", flush=True)

    scratch = tempfile.mkdtemp(prefix="same_fits-")
    try:
        shutil.copy2(os.path.abspath(__file__), os.path.join(scratch, "same_fits_runner.py"))
        old_dir = prepare_tree(os.path.abspath(args.old), extension, os.path.join(scratch, "old"))
        new_dir = prepare_tree(os.path.abspath(args.new), extension, os.path.join(scratch, "new"))
        counts = {"same": 0, "differ": 0, "unstable": 0}
        spent = {"old": 0.0, "new": 0.0}
        width = max(len(n) for n in names)
        for name in names:
            olds = [run_case(old_dir, name, scratch, args.malloc_perturb) for _ in range(max(args.repeats, 1))]
            new, t_new, _ = run_case(new_dir, name, scratch, args.malloc_perturb)
            old_a, fits = olds[0][0], olds[0][2]
            spent["old"] += sum(t for _, t, _ in olds)
            spent["new"] += t_new
            if args.keep_records:
                os.makedirs(args.keep_records, exist_ok=True)
                labelled = [(f"old{i + 1}", rec) for i, (rec, _, _) in enumerate(olds)] + [("new", new)]
                for label, rec in labelled:
                    with open(os.path.join(args.keep_records, f"{name}.{label}.json"), "w") as file:
                        json.dump(rec, file, indent=1, sort_keys=True, ensure_ascii=False)
            fit_times = "+".join(f"{t:.1f}" for t in fits) or "-"
            old_times = ", ".join(f"{t:.1f} s" for _, t, _ in olds)
            timing = f"[old {old_times}; new {t_new:.1f} s; fits {fit_times} s]"
            unstable = next((d for d in (differences(old_a, rec) for rec, _, _ in olds[1:]) if d), None)
            if unstable:
                counts["unstable"] += 1
                verdict = f"unstable (timing): {describe_differences(unstable)}"
            else:
                diffs = differences(old_a, new)
                if diffs:
                    counts["differ"] += 1
                    verdict = f"differs: {describe_differences(diffs)}"
                else:
                    counts["same"] += 1
                    verdict = "same"
            print(f"{name:<{width}}  {timing}  {verdict}", flush=True)
        runs = max(args.repeats, 1)
        print(f"time per tree: old {spent['old'] / runs:.1f} s per run ({runs} runs), new {spent['new']:.1f} s")
        print(f"{len(names)} cases: {counts['same']} same, {counts['differ']} differ, {counts['unstable']} unstable")
        return 1 if counts["differ"] else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
