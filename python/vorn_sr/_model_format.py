"""The JSON model file format that vorn_sr.model_file describes field by
field: its name and version, the document written from a fitted estimator's
attributes, and the checks a document read back must pass. Nothing here needs
the estimator class, so the estimator writes its model files through this
module, and only vorn_sr.model_file, which builds estimators from documents,
imports the estimator's module."""

from __future__ import annotations

import json
import math
import numbers
import os
import re
from fractions import Fraction
from typing import NamedTuple

import numpy as np

import vorn_sr._core as _core
from vorn_sr import _checkpoint
from vorn_sr._stages.algebra.operators import OPERATOR_IDS

FORMAT = "vorn_sr.model"
# Bumped when a field changes meaning or a new field must not be ignored;
# files of a newer version are refused, unknown top-level fields are not.
FORMAT_VERSION = 1

_BINARY = {"VORN", "Plus", "Times", "Subtract", "Divide"}
ARITY = {name: 2 if name in _BINARY else 1 for name in OPERATOR_IDS}

_REQUIRED = (
    "vorn_sr_version", "settings", "n_features_in", "feature_names", "units", "chosen", "front",
    "levels_finished", "budget_exhausted",
)  # fmt: skip
_UNITS_KEYS = ("X_units", "y_units", "reduction", "monomial", "groups", "constant_units")
_REDUCTION_KEYS = ("monomial", "groups", "constant_units")
_NON_FINITE = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}
_JSON_KINDS = {list: "an array", str: "a string", int: "a number", float: "a number", bool: "a boolean",
               type(None): "null"}
_FRACTION = re.compile(r"-?[0-9]+(/[1-9][0-9]*)?")


# -- writing -----------------------------------------------------------------


def write_model(estimator, path, target=None):
    """Writes a fitted VornRegressor to `path` (vorn_sr.model_file.save_model).
    `target`, the name of the fitted column, is kept for the command line's
    predictions. ValueError when a setting is not a JSON value or a formula
    holds a token the format has no place for."""
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator, "result_")
    front = list(estimator.pareto_front_)
    chosen = next((i for i, result in enumerate(front) if result is estimator.result_), None)
    if chosen is None:  # an equal copy (result_ set by hand, say)
        key = (estimator.result_._postfix(), estimator.result_.error)
        chosen = next((i for i, result in enumerate(front) if (result._postfix(), result.error) == key), None)
    if chosen is None:
        raise ValueError("result_ is not an entry of pareto_front_; the fit cannot be written")
    names = getattr(estimator, "feature_names_in_", None)
    head = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "vorn_sr_version": _checkpoint.vorn_sr_version(),
        "settings": {
            name: _setting_out(name, value)
            for name, value in estimator.get_params(deep=False).items()
            if name != "client"
        },
        "n_features_in": int(estimator.n_features_in_),
        "feature_names": None if names is None else [str(name) for name in names],
        "target": None if target is None else str(target),
        "units": _units_out(getattr(estimator, "units_", None)),
        "chosen": chosen,
        "levels_finished": int(estimator.levels_finished_),
        "budget_exhausted": bool(estimator.budget_exhausted_),
        "front": [_entry_out(result) for result in front],
    }
    if getattr(estimator, "selection_", None) is not None:
        head["selection"] = {
            "rule": str(estimator.selection_),
            "note": str(estimator.selection_note_),
            "exact": bool(estimator.exact_),
        }
    facts = getattr(estimator, "_data_facts", None)
    if facts:
        head["data_facts"] = {"positive": list(facts["positive"]), "real": list(facts["real"])}
    text = _layout(head) + "\n"
    # Built whole before the file is touched, and written beside it before it
    # replaces it: a setting or token the format cannot hold, a full disk or a
    # crash mid-write leaves an existing file whole.
    _checkpoint.write_atomic(os.fspath(path), text.encode("utf-8"), what="the model file", private=False)


def _layout(value, indent=""):
    """JSON with an object's fields one per line, a list on one line, and a
    list of objects (the front) one object per line: a diff of two files
    shows which formula or setting changed."""
    inner = indent + "  "
    if isinstance(value, dict) and value:
        fields = (f"{inner}{json.dumps(key)}: {_layout(item, inner)}" for key, item in value.items())
        return "{\n" + ",\n".join(fields) + "\n" + indent + "}"
    if isinstance(value, list) and any(isinstance(item, dict) for item in value):
        return "[\n" + ",\n".join(inner + json.dumps(item, allow_nan=False) for item in value) + "\n" + indent + "]"
    return json.dumps(value, allow_nan=False)


def _number_out(value):
    value = float(value)
    if math.isfinite(value):
        return value
    return "nan" if math.isnan(value) else "inf" if value > 0 else "-inf"


def _entry_out(result):
    tokens = []
    for token in result._postfix():
        if token[0] == "var":
            tokens.append(["var", int(token[1])])
        elif token[0] == "param":
            tokens.append(["param", _number_out(token[1]), _number_out(token[2])])
        elif token[0] == "op":
            tokens.append(["op", token[1], int(token[2])])
        else:
            raise ValueError(f"the formula {result.formula} holds a {token[0]!r} token, which model files do not store")
    return {
        "tokens": tokens,
        "error": _number_out(result.error),
        "complexity": int(result.complexity),
        "formula": result.formula,
    }


def _setting_out(name, value):
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        number = _number_out(value)
        return {"float": number} if isinstance(number, str) else number
    if isinstance(value, os.PathLike) and isinstance(os.fspath(value), str):
        return os.fspath(value)
    if isinstance(value, (list, tuple)) and all(isinstance(item, str) for item in value):
        return list(value)
    raise ValueError(f"setting {name}={value!r} cannot be written to a model file: it is not a JSON value")


def _fraction_out(value):
    return str(Fraction(value))


def _units_out(units):
    if units is None:
        return None
    unknown = sorted(set(units) - set(_UNITS_KEYS))
    if unknown:
        raise ValueError(f"units_ holds {unknown[0]!r}, which model files do not store")
    reduction = units["reduction"]
    return {
        "X_units": [str(text) for text in units["X_units"]],
        "y_units": str(units["y_units"]),
        "reduction": {
            "monomial": [_fraction_out(e) for e in reduction["monomial"]],
            "groups": [[_fraction_out(e) for e in group] for group in reduction["groups"]],
            "constant_units": reduction["constant_units"],
        },
        "monomial": units["monomial"],
        "groups": list(units["groups"]),
        "constant_units": units["constant_units"],
    }


# -- reading -----------------------------------------------------------------


class Invalid(Exception):
    """A problem with the file's content, turned into one ValueError."""


def parse_document(data):
    """The model document held in the bytes `data`, with its format and
    version checked and every required field present."""
    if not data.strip():
        raise Invalid("the file is empty, not a vorn_sr model file")
    if data[:1] == b"\x80":
        raise Invalid("this is a pickle, not a vorn_sr model file (pickles are not read: loading one runs code)")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Invalid("the file is not UTF-8 text, so not a vorn_sr model file (which is JSON)") from None
    try:
        document = json.loads(text, parse_constant=_refuse_constant)
    except RecursionError:
        raise Invalid("the JSON is nested too deeply for a vorn_sr model file") from None
    except ValueError as exc:
        raise Invalid(f"not valid JSON (truncated or damaged?): {exc}") from None
    if not isinstance(document, dict):
        raise Invalid(f"not a vorn_sr model file: the JSON holds {_JSON_KINDS[type(document)]}, not an object")
    if "format" not in document:
        raise Invalid(f'not a vorn_sr model file: the JSON object has no "format" field (expected {FORMAT!r})')
    if document["format"] != FORMAT:
        raise Invalid(f"not a vorn_sr model file: its format is {_shown(document['format'])}, not {FORMAT!r}")
    version = document.get("format_version")
    if not _is_int(version) or version < 1:
        raise Invalid(f"format_version must be a whole number >= 1, got {_shown(version)}")
    if version > FORMAT_VERSION:
        raise Invalid(
            f"written in model file format version {version}, and this vorn_sr reads versions up to "
            f"{FORMAT_VERSION}; upgrade vorn_sr to read it"
        )
    missing = [key for key in _REQUIRED if key not in document]
    if missing:
        raise Invalid(f"missing key {missing[0]!r}")
    return document


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON (non-finite numbers are written as strings)")


class Fit(NamedTuple):
    """The fields of a model document that describe the fit, checked."""

    n_features_in: int
    feature_names: list | None
    target: str | None
    front: list
    chosen: int
    levels_finished: int
    budget_exhausted: bool


def read_fit(document):
    """The fit a parsed model document holds; the settings, units, selection
    and data facts are read by the functions below, once the estimator they
    go to exists."""
    n = document["n_features_in"]
    if not _is_int(n) or n < 1:
        raise Invalid(f"n_features_in must be a whole number >= 1, got {_shown(n)}")
    names = document["feature_names"]
    if names is not None and not (_is_strings(names) and len(names) == n):
        raise Invalid(f"feature_names must be null or {n} strings (n_features_in), got {_shown(names)}")
    target = document.get("target")
    if target is not None and not isinstance(target, str):
        raise Invalid(f"target must be null or a string, got {_shown(target)}")

    front = document["front"]
    if not isinstance(front, list) or not front:
        raise Invalid("front must be a non-empty list of formulas")
    results = [_entry_in(entry, f"front[{i}]", n) for i, entry in enumerate(front)]
    chosen = document["chosen"]
    if not _is_int(chosen) or not 0 <= chosen < len(results):
        raise Invalid(f"chosen must be an index into the front's {len(results)} entries, got {_shown(chosen)}")
    levels = document["levels_finished"]
    if not _is_int(levels) or levels < 0:
        raise Invalid(f"levels_finished must be a whole number >= 0, got {_shown(levels)}")
    exhausted = document["budget_exhausted"]
    if not isinstance(exhausted, bool):
        raise Invalid(f"budget_exhausted must be true or false, got {_shown(exhausted)}")
    return Fit(n, names, target, results, chosen, levels, exhausted)


def selection_in(selection, estimator):
    """How the fit chose, when the file says (files written before the
    choice was recorded do not)."""
    if selection is None:
        return
    if not (
        isinstance(selection, dict) and isinstance(selection.get("rule"), str)
        and isinstance(selection.get("note"), str) and isinstance(selection.get("exact"), bool)
    ):
        raise Invalid(f"selection must be an object with a string rule and note and a boolean exact, got {_shown(selection)}")
    estimator.selection_ = selection["rule"]
    estimator.selection_note_ = selection["note"]
    estimator.exact_ = selection["exact"]


def facts_in(facts, n_features, n_entries):
    """What the exports may assume of the training data, when the file
    says: a boolean per feature (all values positive) and per front entry
    (real on every row)."""
    if facts is None:
        return None
    if not (
        isinstance(facts, dict)
        and _booleans(facts.get("positive"), n_features) and _booleans(facts.get("real"), n_entries)
    ):
        raise Invalid(
            f"data_facts must be an object with {n_features} booleans 'positive' and {n_entries} booleans 'real', "
            f"got {_shown(facts)}"
        )
    return {"positive": list(facts["positive"]), "real": list(facts["real"])}


def _booleans(values, count):
    return isinstance(values, list) and len(values) == count and all(isinstance(v, bool) for v in values)


def _entry_in(entry, where, n):
    if not isinstance(entry, dict):
        raise Invalid(f"{where} must be an object with tokens, error and complexity")
    for key in ("tokens", "error", "complexity"):
        if key not in entry:
            raise Invalid(f"{where} is missing key {key!r}")
    tokens = entry["tokens"]
    if not isinstance(tokens, list) or not tokens:
        raise Invalid(f"{where}.tokens must be a non-empty list")
    built = [_token_in(token, f"{where}.tokens[{k}]", n) for k, token in enumerate(tokens)]
    error = _number_in(entry["error"], f"{where}.error")
    if not (math.isfinite(error) and error >= 0.0):
        raise Invalid(f"{where}.error must be a finite number >= 0, got {_shown(entry['error'])}")
    try:
        result = _core._result_from_postfix(built, error)
    except ValueError as exc:
        raise Invalid(f"{where}: {exc}") from None
    if entry["complexity"] != result.complexity or not _is_int(entry["complexity"]):
        raise Invalid(
            f"{where}.complexity is {_shown(entry['complexity'])}, but its tokens make a formula of "
            f"complexity {result.complexity}"
        )
    return result


def _token_in(token, where, n):
    if not isinstance(token, list) or not token or not isinstance(token[0], str):
        raise Invalid(f"{where} must be a list [kind, ...], got {_shown(token)}")
    kind = token[0]
    if kind == "var" and len(token) == 2:
        index = token[1]
        if not _is_int(index) or not 0 <= index < n:
            raise Invalid(f"{where}: variable index {_shown(index)} is out of range for {n} features")
        return ("var", index)
    if kind == "param" and len(token) == 3:
        re_part, im_part = (_number_in(value, f"{where}: the constant") for value in token[1:])
        if not (math.isfinite(re_part) and math.isfinite(im_part)):
            raise Invalid(f"{where}: the constant {_shown(token[1:])} is not finite")
        return ("param", re_part, im_part)
    if kind == "op" and len(token) == 3:
        name, arity = token[1], token[2]
        if not isinstance(name, str) or name not in ARITY:
            raise Invalid(f"{where}: {_shown(name)} is not an operator of the table ({', '.join(ARITY)})")
        if not _is_int(arity) or arity != ARITY[name]:
            raise Invalid(f"{where}: operator {name} takes {ARITY[name]} operand(s), the file says {_shown(arity)}")
        return ("op", name, arity)
    raise Invalid(f"{where} must be [\"var\", i], [\"param\", re, im] or [\"op\", name, arity], got {_shown(token)}")


def settings_in(settings, defaults):
    if not isinstance(settings, dict):
        raise Invalid(f"settings must be an object, got {_shown(settings)}")
    chosen = {}
    for name, value in settings.items():
        if name not in defaults or name == "client":
            raise Invalid(f"settings: {name!r} is not a setting of this vorn_sr's VornRegressor")
        if isinstance(value, dict) and set(value) == {"float"} and value["float"] in _NON_FINITE:
            value = _NON_FINITE[value["float"]]
        elif not (value is None or isinstance(value, (bool, int, float, str)) or _is_strings(value)):
            raise Invalid(f"settings: {name} must be a number, string, boolean, null or list of strings, "
                           f"got {_shown(value)}")
        chosen[name] = value
    return chosen


def units_in(units, n):
    if units is None:
        return None
    if not isinstance(units, dict):
        raise Invalid(f"units must be null or an object, got {_shown(units)}")
    missing = [key for key in _UNITS_KEYS if key not in units]
    if missing:
        raise Invalid(f"units is missing key {missing[0]!r}")
    reduction = units["reduction"]
    if not isinstance(reduction, dict) or any(key not in reduction for key in _REDUCTION_KEYS):
        raise Invalid(f"units.reduction must be an object with {', '.join(_REDUCTION_KEYS)}")
    if not (_is_strings(units["X_units"]) and len(units["X_units"]) == n):
        raise Invalid(f"units.X_units must be {n} unit strings, one per feature")
    groups = reduction["groups"]
    if not isinstance(groups, list):
        raise Invalid("units.reduction.groups must be a list of exponent lists")
    for key in ("y_units", "monomial"):
        if not isinstance(units[key], str):
            raise Invalid(f"units.{key} must be a string, got {_shown(units[key])}")
    if not _is_strings(units["groups"]):
        raise Invalid("units.groups must be a list of strings")
    for where, value in (("units.constant_units", units["constant_units"]),
                         ("units.reduction.constant_units", reduction["constant_units"])):
        if value is not None and not isinstance(value, str):
            raise Invalid(f"{where} must be null or a string, got {_shown(value)}")
    return {
        "X_units": list(units["X_units"]),
        "y_units": units["y_units"],
        "reduction": {
            "monomial": _exponents_in(reduction["monomial"], "units.reduction.monomial", n),
            "groups": [_exponents_in(g, f"units.reduction.groups[{j}]", n) for j, g in enumerate(groups)],
            "constant_units": reduction["constant_units"],
        },
        "monomial": units["monomial"],
        "groups": list(units["groups"]),
        "constant_units": units["constant_units"],
    }


def _exponents_in(values, where, n):
    if not (_is_strings(values) and len(values) == n):
        raise Invalid(f"{where} must be {n} exponents written as \"p/q\" strings, got {_shown(values)}")
    for value in values:
        if not _FRACTION.fullmatch(value):
            raise Invalid(f"{where}: {value!r} is not an exponent written as \"p/q\" or \"p\"")
    return [Fraction(value) for value in values]


def _number_in(value, where):
    if isinstance(value, str) and value in _NON_FINITE:
        return _NON_FINITE[value]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Invalid(f"{where} must be a number, got {_shown(value)}")
    try:
        return float(value)
    except OverflowError:
        raise Invalid(f"{where} is too large for a double: {_shown(value)}") from None


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_strings(value):
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def _shown(value):
    """A value of the file for a message: its JSON form, cut short."""
    try:
        text = json.dumps(value)
    except (TypeError, ValueError):
        text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."
