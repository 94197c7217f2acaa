"""Model files: a fitted VornRegressor written as JSON and read back predicts
bit for bit as before; anything else is refused with a ValueError saying why."""

import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

import vorn_sr
from vorn_sr.sklearn import VornRegressor

RNG = np.random.default_rng(5)
N = 40


def _array_fit():
    X = RNG.uniform(1.0, 3.0, size=(N, 2))
    y = X[:, 0] * np.sin(X[:, 1]) + 0.01 * RNG.standard_normal(N)
    return VornRegressor(strategy="levels", max_complexity=4).fit(X, y), X, y


def _frame_fit():
    X = pd.DataFrame({"a": RNG.uniform(1.0, 3.0, N), "b": RNG.uniform(-1.0, 1.0, N)})
    y = 2.5 * X.a * X.b - 0.75
    return VornRegressor(operators=["+", "*", "Sin"], max_complexity=5).fit(X, y), X, y


def _units_fit():
    pytest.importorskip("pint")
    X = pd.DataFrame({"L": RNG.uniform(0.5, 2.0, N), "g": RNG.uniform(9.0, 10.0, N), "theta": RNG.uniform(0.1, 0.5, N)})
    T = 2 * np.pi * np.sqrt(X.L / X.g) * (1 + X.theta**2 / 16)
    units = dict(X_units={"L": "m", "g": "m/s**2", "theta": ""}, y_units="s")
    return VornRegressor(strategy="levels", max_complexity=4).fit(X, T, **units), X, T


def _front(est):
    return [(r.formula, r.complexity, r.error.hex(), r._postfix()) for r in est.pareto_front_]


def _rows(table):
    return [tuple(row) for row in table.itertuples(index=False)]


@pytest.mark.parametrize("make", [_array_fit, _frame_fit, _units_fit], ids=["array", "named", "units"])
def test_a_saved_model_loads_with_the_same_predictions_and_exports(tmp_path, make):
    est, X, y = make()
    path = tmp_path / "model.json"
    est.save_model(path)
    loaded = vorn_sr.load_model(path)

    assert isinstance(loaded, VornRegressor)
    assert loaded.get_params() == est.get_params()
    assert loaded.predict(X).tobytes() == est.predict(X).tobytes()
    assert loaded.score(X, y) == est.score(X, y)
    assert _front(loaded) == _front(est)
    assert loaded.pareto_front_.index(loaded.result_) == est.pareto_front_.index(est.result_)
    assert (loaded.sympy(), loaded.latex()) == (est.sympy(), est.latex())
    assert _rows(loaded.equations_) == _rows(est.equations_)
    assert loaded.units_ == est.units_  # Fraction exponents come back as Fractions
    assert (loaded.levels_finished_, loaded.budget_exhausted_) == (est.levels_finished_, est.budget_exhausted_)
    assert (loaded.selection_, loaded.selection_note_, loaded.exact_) == (est.selection_, est.selection_note_, est.exact_)
    assert loaded.n_features_in_ == est.n_features_in_
    assert list(getattr(loaded, "feature_names_in_", [])) == list(getattr(est, "feature_names_in_", []))


def test_a_failed_save_leaves_the_previous_file_whole(tmp_path, monkeypatch):
    est, X, _ = _array_fit()
    path = tmp_path / "model.json"
    path.write_text("the previous model")
    path.chmod(0o640)
    est.save_model(path)
    assert (vorn_sr.load_model(path).predict(X) == est.predict(X)).all()
    assert path.stat().st_mode & 0o777 == 0o640  # replaced as an overwrite would: same permissions
    before = path.read_bytes()

    def disk_full(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("os.fsync", disk_full)
    with pytest.raises(OSError, match="Cannot write the model file") as raised:
        est.save_model(path)
    assert raised.value.filename == str(path)
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["model.json"]


def test_load_model_does_not_import_scikit_learn_with_vorn_sr():
    code = "import sys, vorn_sr; vorn_sr.load_model; print('sklearn' in sys.modules, vorn_sr.__all__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split(" ", 1)[0] == "False"


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """The bytes of a model file of a fit over columns a and b."""
    path = tmp_path_factory.mktemp("model") / "model.json"
    _frame_fit()[0].save_model(path)
    return path.read_bytes()


class Raw:
    """A change to the file's bytes rather than to its JSON."""

    def __init__(self, change):
        self.change = change


def _token(doc, kind):
    """The first token of this kind in the front's first entry that has one."""
    for entry in doc["front"]:
        for token in entry["tokens"]:
            if token[0] == kind:
                return token
    raise AssertionError(f"no {kind} token")


def _set(*where_value):
    def change(doc):
        *path, value = where_value
        target = doc
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return change


def _token_set(kind, index, value):
    def change(doc):
        _token(doc, kind)[index] = value

    return change


def _delete(*path):
    def change(doc):
        target = doc
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]

    return change


BAD_UNITS = {
    "X_units": ["m", "s"], "y_units": "m", "monomial": "a", "groups": [], "constant_units": None,
    "reduction": {"monomial": ["1", "0.5"], "groups": [], "constant_units": None},
}  # fmt: skip

# (what is broken, the bytes of the file or a change to its JSON, what the message says)
BROKEN = [
    ("empty", b"", "empty"),
    ("truncated", Raw(lambda data: data[: len(data) // 2]), "not valid JSON"),
    ("NaN literal", Raw(lambda data: data.replace(b'"error": ', b'"error": NaN, "x": ', 1)), "not valid JSON"),
    ("other JSON", json.dumps({"model": 1}).encode(), 'no "format" field'),
    ("a JSON array", b"[1, 2]", "holds an array"),
    ("another format", json.dumps({"format": "onnx"}).encode(), "its format is \"onnx\""),
    ("a pickle", pickle.dumps({"format": "vorn_sr.model"}), "pickle"),
    ("newer version", _set("format_version", 2), "upgrade vorn_sr"),
    ("no front", _delete("front"), "missing key 'front'"),
    ("no error", _delete("front", 0, "error"), "missing key 'error'"),
    ("unknown operator", _token_set("op", 1, "Pow"), '"Pow" is not an operator'),
    ("wrong arity", _token_set("op", 2, 1), "takes 2 operand"),
    ("variable out of range", _token_set("var", 1, 2), "out of range for 2 features"),
    ("constant a string", _token_set("param", 1, "2.5"), "must be a number"),
    ("constant a bool", _token_set("param", 1, True), "must be a number"),
    ("constant null", _token_set("param", 1, None), "must be a number"),
    ("constant infinite", _token_set("param", 1, "inf"), "not finite"),
    ("error not finite", _set("front", 0, "error", "nan"), "error must be a finite number"),
    ("not a formula", _set("front", 0, "tokens", [["op", "Plus", 2]]), "not a formula"),
    ("complexity wrong", _set("front", 0, "complexity", 99), "complexity"),
    ("chosen out of range", _set("chosen", 7), "chosen"),
    ("unknown setting", _set("settings", "population", 3), "'population' is not a setting"),
    ("feature names short", _set("feature_names", ["a"]), "feature_names"),
    ("exponent not p/q", _set("units", BAD_UNITS), "'0.5' is not an exponent"),
]


@pytest.mark.parametrize("broken, expected", [case[1:] for case in BROKEN], ids=[case[0] for case in BROKEN])
def test_a_file_that_is_not_a_model_is_refused_saying_why(tmp_path, saved, broken, expected):
    if isinstance(broken, bytes):
        data = broken
    elif isinstance(broken, Raw):
        data = broken.change(saved)
    else:
        doc = json.loads(saved)
        broken(doc)
        data = json.dumps(doc).encode()
    path = tmp_path / "broken.json"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=expected) as raised:
        vorn_sr.load_model(path)
    assert str(raised.value).startswith(str(path))
