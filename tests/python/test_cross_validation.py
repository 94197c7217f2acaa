"""The choice by cross-validation: folds from the rows' values, the paired
rule that lets a more complex model win only beyond chance, and the sparse
model's generic basis."""

import dataclasses

import numpy as np
import pytest

import vorn_sr._core as _core
from vorn_sr._stages.algebra.evaluation import values_at
from vorn_sr._stages.frame import strategies
from vorn_sr._stages.problem.problem import Problem
from vorn_sr._stages.selection import cross_validation, log_scale, ridge_line, sparse_basis
from vorn_sr.sklearn import VornRegressor

RNG = np.random.default_rng(11)


def _problem(X, y, operator_list=None):
    return Problem(X, y, None, None, None, None, None, strategies.engine_settings("deepening", operator_list))


@pytest.mark.parametrize("n_rows, folds", [(20, 20), (300, cross_validation.FOLDS)])
def test_folds_follow_the_rows_not_their_order(n_rows, folds):
    X = RNG.uniform(-1, 1, (n_rows, 2))
    y = X[:, 0] - X[:, 1]
    sample, fold_of = cross_validation.folds(_problem(X, y))
    order = RNG.permutation(n_rows)
    shuffled, shuffled_fold_of = cross_validation.folds(_problem(X[order], y[order]))
    assert len(np.unique(fold_of)) == folds

    def partition(rows_of, fold_numbers):
        return {frozenset(tuple(r) for r in rows_of[fold_numbers == f]) for f in np.unique(fold_numbers)}

    assert partition(sample.X, fold_of) == partition(shuffled.X, shuffled_fold_of)


def test_a_more_complex_model_wins_only_beyond_chance():
    noise = RNG.normal(size=400) ** 2
    simple, same, better = noise, noise * (1 + 0.01 * RNG.normal(size=400)), noise * 0.5
    assert cross_validation.preferred([simple, same], [3, 9]) == 0
    assert cross_validation.preferred([simple, same, better], [3, 9, 20]) == 2


def test_the_basis_keeps_to_the_data_s_domain_and_the_operators():
    X = np.column_stack([RNG.uniform(-1, 1, 50), RNG.uniform(1, 2, 50)])
    terms, _ = sparse_basis.basis(_problem(X, X[:, 1]))
    names = {t[1] for tokens in terms for t in tokens if t[0] == "op"}
    crossing_zero = [t for t in terms if ("var", 0) in t and len(t) == 2]
    assert {t[1][1] for t in crossing_zero} == {"Square"}  # no 1/x, log or sqrt of a column through 0
    assert {"Inv", "Log", "Sqrt", "Times"} <= names
    limited, _ = sparse_basis.basis(_problem(X, X[:, 1], ["+", "*"]))
    assert all(t[0] != "op" or t[1] == "Times" for tokens in limited for t in tokens)


def test_the_line_stands_unless_a_rival_beats_it_beyond_chance():
    # A shorter found formula a little better than the line within noise
    # does not replace it; one clearly better does, and so does a line-like
    # rival that is the line (nothing to stand against).
    line = RNG.normal(size=300) ** 2
    close, clearly = line * (1 + 0.05 * RNG.normal(size=300)) - 0.001, line * 0.6
    assert cross_validation.taken_over_floor([close, line], [5, 41], 1) == (1, 0)
    assert cross_validation.taken_over_floor([clearly, line], [5, 41], 1) == (0, None)
    assert cross_validation.taken_over_floor([line, line], [41, 41], 0) == (0, None)
    assert cross_validation.taken_over_floor([close, line], [5, 41], None) == (0, None)
    assert cross_validation.taken_over_floor([close, np.full(300, np.inf)], [5, 41], 1) == (0, None)
    # Better only on the few rows where the line errs most, worse on the
    # rest: beyond chance by the mean, yet not on the typical row.
    flat = np.ones(30)
    flat[:3] = 100.0
    few = np.full(30, 1.5)
    few[:3] = 50.0
    assert cross_validation.better_beyond_chance(few, flat)
    assert cross_validation.taken_over_floor([few, flat], [5, 41], 1) == (1, 0)
    # 1.5 standard errors clear the line once, not for a formula chosen twice.
    steady = np.full(30, 5.0)
    rival = steady - 1.5 / np.sqrt(30) - np.tile([1.0, -1.0], 15)
    assert cross_validation.taken_over_floor([rival, steady], [5, 41], 1) == (0, None)
    assert cross_validation.taken_over_floor([rival, steady], [5, 41], 1, [0]) == (1, 0)
    # Where the preferred entry does not clear the floor, a simpler one that
    # does is taken, not the line.
    assert cross_validation.taken_over_floor([rival, rival - 0.01, steady], [5, 9, 41], 2, [1]) == (0, None)


def test_magnitudes_spanning_decades_are_modelled_on_the_log_scale():
    # A product of powers over columns of several decades: a line in the
    # logarithms. A target that changes sign has no log scale.
    X = 10 ** RNG.uniform(0, 4, size=(200, 2))
    y = 3 * X[:, 0] ** 1.5 / X[:, 1]
    tokens = log_scale.log_scale_tokens(_problem(X, y))
    assert np.max(np.abs(values_at(tokens, X) / y - 1)) < 1e-3
    assert log_scale.log_scale_tokens(_problem(X, y - np.median(y))) is None


def test_the_ridge_line_keeps_collinear_coefficients_small():
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, 100)
    X = np.column_stack([x, x + 1e-3 * rng.normal(size=100)])
    y = x + 0.3 * rng.normal(size=100)
    slopes = [t[1] for t in ridge_line.ridge_tokens(_problem(X, y)) if t[0] == "param"][:2]
    least_squares = np.linalg.lstsq(np.column_stack([np.ones(100), X]), y, rcond=None)[0][1:]
    assert sum(abs(c) for c in slopes) < 0.25 * sum(abs(least_squares))


def test_a_found_formula_that_swings_between_the_rows_stays_out_of_the_basis():
    # sqrt(x1 + 1/cos(exp(x0/2))**2) threads rows of x0 on [1.5, 10] but has
    # poles between them; sqrt(x0)*x1 is smooth.
    X = np.column_stack([RNG.uniform(1.5, 10, 57), RNG.uniform(2.0, 100.0, 57)])
    wild = [("var", 1), ("var", 0), ("param", 0.5, 0.0), ("op", "Times", 2), ("op", "Exp", 1), ("op", "Cos", 1),
            ("op", "Square", 1), ("op", "Inv", 1), ("op", "Plus", 2), ("op", "Sqrt", 1)]
    smooth = [("var", 0), ("op", "Sqrt", 1), ("var", 1), ("op", "Times", 2), ("param", 1.5, 0.0), ("op", "Times", 2)]
    found = [_core._result_from_postfix(tokens, 1.0) for tokens in (wild, smooth)]
    terms, _ = sparse_basis.basis(_problem(X, X[:, 0] * X[:, 1]), found)
    assert smooth in terms and wild not in terms


def test_the_sparse_models_count_each_row_by_its_weight():
    # Rows of next to no weight far off the line must not pull the models:
    # a repeated row is one row of weight two, and the user's weights count.
    rng = np.random.default_rng(5)
    X = rng.uniform(1, 3, size=(60, 1))
    y = 3 * X[:, 0] + 1 + 0.01 * rng.normal(size=60)
    y[:6] += 50.0
    weights = np.ones(60)
    weights[:6] = 1e-9
    problem = dataclasses.replace(_problem(X, y), weights=weights)
    for fit in (sparse_basis.sparse_tokens, log_scale.log_scale_tokens):
        clean = 3 * X[6:, 0] + 1
        assert np.max(np.abs(values_at(fit(problem), X[6:]) - clean)) < 0.1 * np.ptp(clean)
