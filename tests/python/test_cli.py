"""The vorn-sr command line, run as a process: fit writes the front and a
model file, predict writes CSV, and every failure is one line on stderr."""

import importlib
import io
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

import vorn_sr
from conftest import default_sigint

def read_csv(source):
    # Floats read back exactly, as the command line reads its data.
    from vorn_sr.cli import exact_floats

    return pd.read_csv(source, **exact_floats(pd))

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The processes run in other folders: they find this vorn_sr wherever it is.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join([str(pathlib.Path(vorn_sr.__file__).parents[1]),
                                                    os.environ.get("PYTHONPATH", "")])}


def vorn_sr_cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "vorn_sr.cli", *map(str, args)], cwd=cwd, env=ENV, capture_output=True, text=True,
        timeout=120,
    )


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A folder with law.csv (y = a*b exactly) and tables that break it."""
    folder = tmp_path_factory.mktemp("cli")
    rng = np.random.default_rng(2)
    law = pd.DataFrame({"a": rng.uniform(1.0, 3.0, 30), "b": rng.uniform(-2.0, 2.0, 30)})
    law["y"] = law.a * law.b
    law.to_csv(folder / "law.csv", index=False)
    (folder / "text.csv").write_text("a,b,y\n1,2,2\n2,three,6\n")
    (folder / "inf.csv").write_text("a,b,y\n1,2,2\n2,inf,6\n")
    (folder / "gap.csv").write_text("a,b,y\n1,2,2\n2,,6\n")
    (folder / "other.json").write_text(json.dumps({"weights": [1, 2]}))
    return folder


@pytest.fixture(scope="module")
def fitted(folder):
    """The outcome of `vorn-sr fit law.csv --target y`."""
    return vorn_sr_cli("fit", "law.csv", "--target", "y", "--max-complexity", "3", cwd=folder)


def test_fit_prints_the_formula_and_writes_the_front_and_the_model(folder, fitted):
    assert fitted.returncode == 0, fitted.stderr
    lines = fitted.stdout.splitlines()
    chosen = next(line for line in lines if line.startswith("y = "))
    assert "a*b" in chosen
    assert any(line.startswith("*") and "a*b" in line for line in lines)  # the chosen row of the table
    front = read_csv(folder / "law.front.csv")
    assert list(front.columns) == ["complexity", "error", "formula", "sympy", "on_front"]
    model = vorn_sr.load_model(folder / "law.model.json")
    assert list(model.feature_names_in_) == ["a", "b"]
    assert front.error.tolist() == [r.error for r in model.pareto_front_]


def test_fit_saves_the_model_before_printing_anything_that_may_fail(folder, monkeypatch, capsys):
    from vorn_sr import cli

    def broken(*args):
        raise RuntimeError("the SymPy export failed")

    monkeypatch.setattr(cli, "_print_front", broken)
    status = cli.main(["fit", str(folder / "law.csv"), "--target", "y", "--max-complexity", "3",
                       "--out", str(folder / "saved_first")])
    assert status == 1 and "the SymPy export failed" in capsys.readouterr().err
    assert vorn_sr.load_model(folder / "saved_first.model.json").n_features_in_ == 2
    assert (folder / "saved_first.front.csv").exists()


@pytest.mark.parametrize("table", ["law.csv", "law.parquet"])
def test_predict_writes_the_features_and_the_prediction_as_csv(folder, fitted, table):
    data = read_csv(folder / "law.csv")
    if table.endswith(".parquet"):
        pytest.importorskip("pyarrow")
        data.to_parquet(folder / table)
    done = vorn_sr_cli("predict", "law.model.json", table, cwd=folder)
    assert done.returncode == 0, done.stderr
    out = read_csv(io.StringIO(done.stdout))
    assert list(out.columns) == ["a", "b", "y_predicted"]
    expected = vorn_sr.load_model(folder / "law.model.json").predict(data[["a", "b"]])
    assert out.y_predicted.to_numpy().tobytes() == expected.tobytes()
    assert out[["a", "b"]].equals(data[["a", "b"]])


# (arguments, what the one line on stderr says)
FAILURES = [
    (["fit", "missing.csv", "--target", "y"], "missing.csv: no such file"),
    (["fit", "law.csv", "--target", "z"], "unknown column 'z'"),
    (["fit", "law.csv", "--target", "y", "--features", "a,q"], "unknown column 'q'"),
    (["fit", "law.csv", "--target", "y", "--units", "a=m", "q=s", "y=m"], "unknown column 'q'"),
    (["fit", "text.csv", "--target", "y"], "column 'b' is not numeric: data row 2 holds 'three'"),
    (["fit", "inf.csv", "--target", "y"], "column 'b' has a non-finite value (inf) in data row 2"),
    (["fit", "gap.csv", "--target", "y"], "column 'b' has a non-finite value (nan)"),
    (["fit", "law.csv", "--target", "y", "--units", "a=m", "b=parsnip", "y=m"], "'parsnip'"),
    (["fit", "law.csv", "--target", "y", "--units", "a=m", "y=m"], "no unit for column 'b'"),
    (["fit", "law.csv", "--target", "y", "--max-time", "soon"], "invalid float value: 'soon'"),
    (["fit", "law.csv", "--target", "y", "--strategy", "guess"], "strategy must be one of"),
    (["predict", "other.json", "law.csv"], "other.json: not a vorn_sr model file"),
    (["predict", "law.csv", "law.csv"], "law.csv: not valid JSON"),
    (["predict", "missing.json", "law.csv"], "missing.json: No such file"),
]


@pytest.mark.parametrize("args, message", FAILURES, ids=[" ".join(args) for args, _ in FAILURES])
def test_a_failure_is_one_line_on_stderr_and_a_nonzero_exit(folder, args, message):
    done = vorn_sr_cli(*args, cwd=folder)
    assert done.returncode != 0
    assert "Traceback" not in done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert message in done.stderr


def test_ctrl_c_stops_a_fit_with_status_130_and_one_line(tmp_path):
    rng = np.random.default_rng(0)
    X = rng.uniform(1.0, 2.0, size=(3000, 3))
    noisy = pd.DataFrame(X, columns=["a", "b", "c"]).assign(y=np.sin(X[:, 0]) * X[:, 1] + rng.normal(size=3000))
    noisy.to_csv(tmp_path / "noisy.csv", index=False)
    command = [sys.executable, "-m", "vorn_sr.cli", "fit", "noisy.csv", "--target", "y", "--verbose"]
    process = subprocess.Popen(
        command, cwd=tmp_path, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=default_sigint,
    )
    try:
        assert process.stdout.readline()  # the search has started
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 130
    assert err == "vorn-sr: interrupted\n"


def test_the_console_script_is_declared():
    tomllib = pytest.importorskip("tomllib")
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    assert scripts == {"vorn-sr": "vorn_sr.cli:main"}
    module, _, name = scripts["vorn-sr"].partition(":")
    assert callable(getattr(importlib.import_module(module), name))
