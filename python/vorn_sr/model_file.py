"""Model files of VornRegressor: a fitted estimator as plain JSON, read back
without running anything from the file (no pickle, no eval).

    est.save_model("law.model.json")
    est = vorn_sr.load_model("law.model.json")   # predicts bit for bit as before

The file is one JSON object (docs/model_file.md describes every field):

    format, format_version   "vorn_sr.model" and FORMAT_VERSION
    vorn_sr_version          the version that wrote it (informational)
    settings                 get_params() without client
    n_features_in, feature_names, target
    units                    units_, exponents as "p/q" strings
    chosen                   the index of result_ in front
    front                    per entry: postfix tokens, error, complexity,
                             and the formula text (informational)
    levels_finished, budget_exhausted
    selection                optional: selection_, selection_note_, exact_
    data_facts               optional: per feature, whether every training
                             value was positive; per front entry, whether it
                             was real on every training row (for the exports)

Floats are written as Python's repr, which reads back to the same double;
non-finite numbers, which JSON lacks, as the strings "nan", "inf", "-inf"
(in settings as {"float": "inf"}, since a setting may be a string).
"""

from __future__ import annotations

import os

import numpy as np

from vorn_sr._model_format import (  # noqa: F401 - ARITY too stays importable from here
    ARITY, FORMAT, FORMAT_VERSION, Invalid, facts_in, parse_document, read_fit, selection_in, settings_in, units_in,
    write_model,
)

__all__ = ["save_model", "load_model", "FORMAT", "FORMAT_VERSION"]


# -- writing -----------------------------------------------------------------


def save_model(estimator, path, target=None):
    """Writes a fitted VornRegressor to `path`.
    `target`, the name of the fitted column, is kept for the command line's
    predictions. ValueError when a setting is not a JSON value or a formula
    holds a token the format has no place for."""
    write_model(estimator, path, target)


# -- reading -----------------------------------------------------------------


def load_model(path):
    """A fitted VornRegressor from a model file written by save_model.

    Only JSON is parsed; nothing in the file is executed. ValueError, naming
    the file and the problem, for anything that is not such a model file (an
    empty or truncated file, other JSON, a pickle, a newer format version,
    an unknown operator, a variable or constant out of place, a missing
    field); OSError when the file cannot be read."""
    return read_model(path)[0]


def read_model(path):
    """(the fitted VornRegressor, the target's name or None) of a model file."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        return _estimator(parse_document(data))
    except Invalid as problem:
        raise ValueError(f"{os.fspath(path)!s}: {problem}") from None


def _estimator(document):
    """(the VornRegressor a parsed model document describes, its target)."""
    from vorn_sr.sklearn import VornRegressor

    fit = read_fit(document)
    estimator = VornRegressor(**settings_in(document["settings"], VornRegressor().get_params(deep=False)))
    estimator.n_features_in_ = fit.n_features_in
    if fit.feature_names is not None:
        estimator.feature_names_in_ = np.asarray(fit.feature_names, dtype=object)
    estimator.pareto_front_ = fit.front
    estimator.result_ = fit.front[fit.chosen]
    estimator.units_ = units_in(document["units"], fit.n_features_in)
    estimator.levels_finished_ = fit.levels_finished
    estimator.budget_exhausted_ = fit.budget_exhausted
    selection_in(document.get("selection"), estimator)
    estimator._data_facts = facts_in(document.get("data_facts"), fit.n_features_in, len(fit.front))
    estimator._equations = None
    return estimator, fit.target
