"""The vorn-sr command line: fit a law to the columns of a table, and predict
with the model it saved.

    vorn-sr fit data.csv --target F [--features A,B] [--units A=kg ...] [--plot front.png]
    vorn-sr predict data.model.json new.csv > predictions.csv

``fit`` prints the front and the chosen formula over the column names and
writes PREFIX.front.csv (the equations_ table) and PREFIX.model.json (a model
file, see vorn_sr.model_file). Tables are CSV, or Parquet (``.parquet``) when
pyarrow is installed. Every failure is one line on standard error and a
non-zero exit status; Ctrl-C exits with status 130.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys

PROG = "vorn-sr"
# What a shell reports for a process ended by Ctrl-C (128 + SIGINT).
INTERRUPTED = 130


class Failure(Exception):
    """A problem the user can fix, reported as one line."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class _Parser(argparse.ArgumentParser):
    # argparse prints the usage and then the error; one line is easier to read
    # in a script's log, and --help still shows the usage.
    def error(self, message):
        raise Failure(f"{message} (see {self.prog} --help)", status=2)


def _parser():
    parser = _Parser(prog=PROG, description="Symbolic regression on the columns of a CSV or Parquet table.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{fit,predict}")

    fit = commands.add_parser("fit", help="find a formula for one column in terms of the others")
    fit.add_argument("data", metavar="DATA", help="a .csv file, or .parquet with pyarrow installed")
    fit.add_argument("--target", required=True, metavar="COLUMN", help="the column to explain")
    fit.add_argument("--features", metavar="A,B,...", help="the columns to use (default: all but the target)")
    fit.add_argument("--max-time", type=float, metavar="S", help="time budget of the search in seconds")
    fit.add_argument("--max-complexity", type=int, metavar="N", help="the largest formula the search builds")
    fit.add_argument("--strategy", metavar="NAME", help="'deepening' (default) or 'levels'")
    fit.add_argument("--operators", metavar="LIST", help="operators the search may use, e.g. +,-,*,/,Sqrt")
    fit.add_argument(
        "--units", nargs="+", metavar="COLUMN=UNIT",
        help="the unit of every feature and of the target, e.g. m=kg v=m/s E=J (needs pint)",
    )
    fit.add_argument("--out", metavar="PREFIX", help="where to write PREFIX.front.csv and PREFIX.model.json "
                     "(default: DATA without its suffix)")
    fit.add_argument("--plot", metavar="FILE.png", help="save a picture of the front (needs matplotlib)")
    fit.add_argument("--verbose", action="store_true", help="print the search's progress")
    fit.set_defaults(run=_fit)

    predict = commands.add_parser("predict", help="write a saved model's predictions for a table as CSV")
    predict.add_argument("model", metavar="MODEL.json", help="a model file written by fit")
    predict.add_argument("data", metavar="DATA", help="a .csv file, or .parquet with pyarrow installed")
    predict.set_defaults(run=_predict)
    return parser


def main(argv=None):
    """Runs the command line; returns the exit status."""
    try:
        args = _parser().parse_args(argv)
        return args.run(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # Whoever read standard output stopped (`| head`): nothing to report,
        # and Python's own flush at exit must not fail on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Failure as failure:
        _report(str(failure))
        return failure.status
    except OSError as error:
        where = f"{error.filename}: " if error.filename is not None else ""
        _report(f"{where}{error.strerror or error}")
        return 1
    except (ValueError, ImportError, ArithmeticError) as error:
        _report(str(error))
        return 1
    except Exception as error:  # one line even for the unforeseen
        _report(f"{type(error).__name__}: {error}")
        return 1


def _report(message):
    print(f"{PROG}: error: {' '.join(str(message).split())}", file=sys.stderr)


# -- fit -----------------------------------------------------------------------


def _fit(args):
    plt = _pyplot() if args.plot else None  # before the search: a missing matplotlib fails fast
    frame = _read_table(args.data)
    target = args.target
    _require(frame, [target], "--target")
    if args.features is None:
        features = [name for name in frame.columns if name != target]
    else:
        features = [name.strip() for name in args.features.split(",") if name.strip()]
        if not features:
            raise Failure("--features names no column")
        _require(frame, features, "--features")
        twice = next((name for n, name in enumerate(features) if name in features[:n]), None)
        if twice is not None:
            raise Failure(f"--features names column {twice!r} twice")
    if not features:
        raise Failure(f"no feature columns: {args.data} has only the target column {target!r}")
    if target in features:
        raise Failure(f"column {target!r} is the target; it cannot be a feature too")
    X = _numeric(frame, features)
    y = _numeric(frame, [target])[target].to_numpy()
    X_units, y_units = _units(args.units, features, target, frame)
    prefix = args.out if args.out is not None else os.path.splitext(args.data)[0]
    folder = os.path.dirname(os.path.abspath(prefix))
    if not os.path.isdir(folder):  # found out before the search rather than after it
        raise Failure(f"there is no folder {folder} to write {os.path.basename(prefix)}.model.json into")

    from vorn_sr.model_file import save_model
    from vorn_sr.sklearn import VornRegressor

    settings = {
        "max_time": args.max_time,
        "max_complexity": args.max_complexity,
        "strategy": args.strategy,
        "operators": None if args.operators is None else [op.strip() for op in args.operators.split(",")],
    }
    estimator = VornRegressor(verbose=int(args.verbose), **{k: v for k, v in settings.items() if v is not None})
    estimator.fit(X, y, X_units=X_units, y_units=y_units)

    # The fit is saved before anything that could fail on the way to the
    # screen (the front's SymPy forms, the table, the plot): a failure there
    # loses no fit. The model first: it needs nothing but the front.
    save_model(estimator, f"{prefix}.model.json", target=target)
    estimator.equations_.to_csv(f"{prefix}.front.csv", index=False)
    written = [f"{prefix}.front.csv", f"{prefix}.model.json"]
    _print_front(estimator, target)
    if plt is not None:
        figure, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
        estimator.plot_front(ax)
        figure.tight_layout()
        figure.savefig(args.plot)
        plt.close(figure)
        written.append(args.plot)
    print(f"wrote {', '.join(written)}")
    return 0


def _print_front(estimator, target):
    """The front, the chosen row marked *; a chosen formula off the front
    (the held-out rows preferred it, though a simpler entry fits the
    training rows better) on a line of its own below."""
    table = estimator.equations_
    rows = list(zip(estimator.pareto_front_, (row for _, row in table.iterrows())))
    print(f"  {'complexity':>10}  {'error':<11}  formula")
    for on_front in (True, False):
        shown = [(result, row) for result, row in rows if bool(row["on_front"]) == on_front]
        if shown and not on_front:
            print("  chosen, off the front (a simpler formula fits the training rows better):")
        for result, row in shown:
            mark = "*" if result is estimator.result_ else " "
            print(f"{mark} {row['complexity']:>10}  {row['error']:<11.4e}  {_readable(row)}")
    chosen = next(i for i, result in enumerate(estimator.pareto_front_) if result is estimator.result_)
    print(f"\n{target} = {_readable(table.iloc[chosen])}")


def _readable(row):
    """SymPy's form of a front entry when SymPy is installed, else the formula text."""
    return row["formula"] if row["sympy"] is None else str(row["sympy"])


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise Failure("--plot needs matplotlib: pip install 'vorn_sr[plot]'") from None
    # A command line draws into files; without a backend chosen by the user,
    # Agg needs no display.
    if "MPLBACKEND" not in os.environ:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _units(pairs, features, target, frame):
    """(X_units keyed by column, y_units), or (None, None) without --units."""
    if not pairs:
        return None, None
    given = {}
    for pair in pairs:
        column, equals, unit = pair.partition("=")
        column = column.strip()
        if not equals or not column:
            raise Failure(f"--units takes COLUMN=UNIT pairs, got {pair!r}")
        if column in given:
            raise Failure(f"--units gives column {column!r} twice")
        if column not in features and column != target:
            _require(frame, [column], "--units")
            raise Failure(f"--units names column {column!r}, which is neither the target nor a feature")
        given[column] = unit.strip()
    missing = [column for column in [*features, target] if column not in given]
    if missing:
        raise Failure(
            f"--units has no unit for column {missing[0]!r}; with units, every feature and the target need one"
        )
    return {column: given[column] for column in features}, given[target]


# -- predict -------------------------------------------------------------------


def _predict(args):
    from vorn_sr.model_file import read_model

    estimator, target = read_model(args.model)
    frame = _read_table(args.data)
    names = getattr(estimator, "feature_names_in_", None)
    if names is None:  # fitted on an unnamed array: the table's columns in order
        if frame.shape[1] != estimator.n_features_in_:
            raise Failure(
                f"the model takes {estimator.n_features_in_} unnamed features, and {args.data} has "
                f"{frame.shape[1]} columns"
            )
        X = _numeric(frame, list(frame.columns)).to_numpy()
        names = list(frame.columns)
    else:
        names = [str(name) for name in names]
        _require(frame, names, "a feature of the model")
        X = _numeric(frame, names)
    predicted = estimator.predict(X)
    out = frame[names].copy()
    out[f"{target or 'y'}_predicted"] = predicted
    out.to_csv(sys.stdout, index=False)
    return 0


# -- tables --------------------------------------------------------------------


def exact_floats(pd):
    """read_csv's settings that read every number as the double its text
    denotes: pandas 3.1 does so by default (and deprecates the setting);
    older pandas, 3.0 included, only with the round_trip parser."""
    version = tuple(int(part) for part in pd.__version__.split(".")[:2] if part.isdigit())
    return {} if version >= (3, 1) else {"float_precision": "round_trip"}


def _read_table(path):
    """The table at `path` as a DataFrame with string column names."""
    try:
        import pandas as pd
    except ImportError:
        raise Failure("the command line needs pandas: pip install 'vorn_sr[sklearn]'") from None
    if not os.path.exists(path):
        raise Failure(f"{path}: no such file")
    parquet = os.path.splitext(path)[1].lower() == ".parquet"
    if parquet and importlib.util.find_spec("pyarrow") is None:
        raise Failure(f"{path}: reading Parquet files needs pyarrow: pip install pyarrow")
    try:
        frame = pd.read_parquet(path, engine="pyarrow") if parquet else pd.read_csv(path, **exact_floats(pd))
    except OSError:
        raise
    except Exception as error:  # pandas and pyarrow raise many types for a bad file
        kind = "Parquet" if parquet else "CSV"
        raise Failure(f"{path}: cannot read it as {kind}: {error}") from None
    frame.columns = [str(name) for name in frame.columns]
    if frame.shape[0] == 0:
        raise Failure(f"{path}: the table has no data rows")
    return frame


def _require(frame, columns, role):
    for column in columns:
        if column not in frame.columns:
            known = ", ".join(map(repr, frame.columns))
            raise Failure(f"unknown column {column!r} ({role}); the data has columns {known}")


def _numeric(frame, columns):
    """The columns as float64, each checked to be numbers and finite."""
    import numpy as np
    import pandas as pd

    out = {}
    for name in columns:
        column = frame[name]
        if not pd.api.types.is_numeric_dtype(column):
            unreadable = (pd.to_numeric(column, errors="coerce").isna() & column.notna()).to_numpy()
            if not unreadable.any():
                raise Failure(f"column {name!r} is not numeric (its values are of type {column.dtype})")
            row = int(np.argmax(unreadable))
            raise Failure(f"column {name!r} is not numeric: data row {row + 1} holds {column.iloc[row]!r}")
        values = column.to_numpy(dtype=np.float64, na_value=np.nan)
        bad = ~np.isfinite(values)
        if bad.any():
            row = int(np.argmax(bad))
            raise Failure(f"column {name!r} has a non-finite value ({values[row]}) in data row {row + 1}")
        out[name] = values
    return pd.DataFrame(out, columns=columns)


if __name__ == "__main__":
    sys.exit(main())
