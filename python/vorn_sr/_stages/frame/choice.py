"""The default strategy's frame around its stages: the stages search a
covering subsample of the training rows, their front is confirmed (its
constants refitted) on the training rows, and the formula is chosen.

- An exact fit (selection/exactness.py: at rounding, with rows left over,
  and extrapolating) is the answer: the simplest exact formula.
- Otherwise (noise, or no short law) the front also holds the least-squares
  line, loses every formula that diverges inside the data's box, and the
  choice is made on rows held out from the start: the simplest formula
  whose held-out error is within one standard error of the lowest.
- With too few rows to hold any out, the shortest description of the data
  decides (selection/description_length.py), and the fit says so.
- Either way, a formula that runs wild just beyond the data (a pole, no
  value, or far outside y's range on the box widened by a quarter) gives
  way to a tame one within a few times its error.

Whatever is chosen, the front the user sees is refitted on all the rows.
"""

from __future__ import annotations

import dataclasses
import time

import numpy as np

from vorn_sr import _selection
from vorn_sr._stages.algebra.evaluation import pareto_front, scored
from vorn_sr._stages.problem import rows
from vorn_sr._stages.selection import cross_validation, exactness, held_out_error, pole_check, refit
from vorn_sr._stages.selection.description_length import shortest_description
from vorn_sr._stages.selection.linear_floor import linear_floor
from vorn_sr._stages.selection.shorter_form import shorter_exact
from vorn_sr._stages.selection.log_scale import log_scale_tokens
from vorn_sr._stages.selection.ridge_line import ridge_tokens
from vorn_sr._stages.selection.sparse_basis import sparse_tokens


@dataclasses.dataclass
class Choice:
    """A strategy's front and the formula chosen from it, with how."""

    front: list
    chosen: int
    selection: str  # "accuracy", "knee" or "held-out"
    note: str  # the rule, in a sentence
    exact: bool
    levels_finished: int
    budget_exhausted: bool
    real: list | None = None  # per formula, whether it stays real on every row, where already known


def knee_choice(front, model_selection, problem, exact, levels, exhausted, note):
    chosen = _selection.chosen_index(front, model_selection, problem.mean(problem.y * problem.y))
    selection = "accuracy" if model_selection == "accuracy" else "knee"
    return Choice(front, chosen, selection, note, exact, levels, exhausted)


def exact_choice(front, model_selection, problem, levels, exhausted):
    """The Choice of an exact fit, or None when no entry of the front is
    exact on the problem's rows: the simplest exact formula (the most
    accurate one where model_selection asks for accuracy)."""
    law = exactness.simplest_exact(front, problem)
    if law is None:
        return None
    note = "exact fit: the simplest formula at rounding error"
    if model_selection == "accuracy":
        return knee_choice(front, model_selection, problem, True, levels, exhausted, note)
    chosen = next(i for i, r in enumerate(front) if r is law)
    return Choice(front, chosen, "knee", note, True, levels, exhausted)


def run(search, problem, model_selection, look=None):
    """The Choice of the default strategy; ``search(problem)`` runs its
    stages and gives (front, levels finished, budget exhausted). ``look``,
    called the same way, runs first on rows covering all of the data, held
    out or not: an exact look (the rational law, linear algebra over as many
    monomials as there are rows) needs every row it can get, and an exact
    answer leaves nothing to choose."""
    if look is not None:
        choice, problem = _looked(look, problem, model_selection)
        if choice is not None:
            return choice
    deadline = None if problem.max_time is None else time.perf_counter() + problem.max_time
    split = rows.held_out_split(problem.X, problem.y)
    train = problem if split is None else rows.restricted(problem, split[0])
    sample = rows.restricted(train, rows.covering_rows(train.X, train.y, rows.SEARCH_ROWS))
    if problem.max_time is not None and model_selection != "accuracy":
        # The cross-validation after the searches takes its share.
        sample = dataclasses.replace(sample, max_time=(1.0 - CHOICE_SHARE) * problem.max_time)
    found, levels, exhausted = search(sample)
    candidates = refit.confirmed_front(found, train)
    if exactness.simplest_exact(candidates, train) is not None:
        # Exact on the rows it was found on; the held-out rows must agree.
        front = pareto_front(refit.confirmed_front(candidates, problem) if split is not None else candidates)
        exact = exact_choice(front or candidates, model_selection, problem, levels, exhausted)
        if exact is not None:
            return exact
    candidates, line = _guarded(candidates, train)
    if split is None and model_selection != "accuracy":
        front = front_keeping(candidates, line) or candidates
        # Distinct rows: a whole weight counts as the row repeated, and
        # repeats tell nothing new.
        n_rows = rows.distinct_rows(problem.X, problem.y)
        chosen = shortest_description(front, n_rows, problem.mean(problem.y * problem.y), problem.X.shape[1])
        chosen, passed_over = pole_check.tame_choice(front, chosen, problem)
        note = (
            f"{n_rows} distinct rows are too few to hold any out: the shortest description of the data "
            f"(the residuals, each token and each constant){passed_over}"
        )
        made = Choice(front, chosen, "description length", note, False, levels, exhausted)
        return _cross_validated(made, problem, deadline)
    if split is None or model_selection == "accuracy":
        refitted = candidates if split is None else refit.confirmed_all(candidates, problem)
        front = front_keeping(refitted, line and refitted[candidates.index(line)]) or candidates
        note = (
            "lowest training error" if model_selection == "accuracy"
            else f"{len(problem.y)} rows are too few to hold any out: the knee of the training error"
        )
        made = knee_choice(front, model_selection, problem, False, levels, exhausted, note)
        return made if model_selection == "accuracy" else _cross_validated(made, problem, deadline)
    held = rows.restricted(problem, split[1])
    pick = held_out_error.one_standard_error(candidates, held)
    refitted = refit.confirmed_all(candidates, problem)
    # Found formulas may join the sparse model's terms only where the rows
    # the search never saw show them to carry signal: picked among millions
    # for the rows they fit, they would bring that luck into the model, and
    # its cross-validation on those same rows could not tell.
    trusted = [refitted[i] for i in held_out_error.beyond_the_simplest(candidates, held)]
    mine = refitted[pick]
    front = front_keeping(refitted, mine, line and refitted[candidates.index(line)])
    if mine is None:
        # Not finite on every row once refitted: the knee decides.
        return knee_choice(front or candidates, model_selection, problem, False, levels, exhausted,
                           "no exact fit, and the held-out choice is not finite on every row: the knee")
    chosen, passed_over = pole_check.tame_choice(front, next(i for i, r in enumerate(front) if r is mine), problem)
    note = (
        f"no exact fit: the simplest formula within one standard error of the lowest error "
        f"on {len(held.y)} held-out rows{passed_over}"
    )
    made = Choice(front, chosen, "held-out", note, False, levels, exhausted)
    return _cross_validated(made, problem, deadline, [r for r in trusted if r is not None])


def _looked(look, problem, model_selection):
    """(the Choice of an exact look's law, or None; the problem with the
    budget the look left). An exact law gets a search for a shorter twin."""
    started = time.perf_counter()
    distinct = rows.without_repeats(problem)
    everything = rows.restricted(distinct, rows.covering_rows(distinct.X, distinct.y, rows.SEARCH_ROWS))
    found, levels, exhausted = look(everything)
    front = refit.confirmed_front(found, problem)
    law = exactness.simplest_exact(front, problem)
    if law is not None:
        twins = shorter_exact(everything, law.complexity)
        front = pareto_front([*refit.confirmed_front(twins, problem), *front]) or [law]
        choice = exact_choice(front, model_selection, problem, levels, exhausted)
        if choice is not None:
            return choice, problem
    if problem.max_time is not None:
        left = max(problem.max_time - (time.perf_counter() - started), 1e-3)
        problem = dataclasses.replace(problem, max_time=left)
    return None, problem


# The share of max_time the searches leave to the choice by
# cross-validation; how short the front's formulas are that compete with
# few rows, and by how much they must beat the chosen one.
CHOICE_SHARE = 0.1
_SHORT_RIVAL = 9
_FEW_ROWS_GAIN = 0.5
_FRONT_RIVAL = "the front's formula of complexity "


def _cross_validated(made, problem, deadline=None, found=()):
    """The Choice, or the rival that predicts better: the chosen formula,
    the least-squares line, the ridge line, and the sparse models over a
    generic basis of y and of log|y|, each judged by its cross-validated
    error on all the rows (the constants refitted fold by fold, and the
    models' terms and penalties chosen again); a more complex one wins where
    it predicts better beyond chance, and none that predicts worse than the
    line does. The sparse models answer data without a short law; the
    formulas ``found`` may be among their terms."""
    cv = cross_validation.folds(problem)
    if cv is None:
        return made
    sample, fold_of = cv
    rivals, errors = _rivals(made, problem, deadline, found, sample, fold_of)
    names = list(rivals)
    # The line is the floor the others must clear, not one rival among
    # them: a formula the search picked among millions for its error on
    # these very rows looks better here than it predicts, and refitting its
    # constants fold by fold does not undo that luck.
    floor = "the least-squares line"
    # A formula of the front that competes with few rows was chosen twice,
    # by the search for its training error and here among the front's
    # others for its cross-validated one: it must clear the line by twice
    # the margin of chance.
    twice = [i for i, n in enumerate(names) if n.startswith(_FRONT_RIVAL)]
    pick, stood_against = cross_validation.taken_over_floor(
        [errors[n] for n in names], [rivals[n].complexity for n in names],
        names.index(floor) if floor in names else None, twice,
    )
    name = names[pick]
    passed_over = None if stood_against is None else names[stood_against]
    chosen = made.front[made.chosen]
    if rivals[name] is chosen:
        return made
    winner = rivals[name]
    front = front_keeping(made.front, winner)
    index = next(i for i, r in enumerate(front) if r is winner)
    k = len(np.unique(fold_of))
    if passed_over is None:
        said = (
            f"then {name} predicted better in {k}-fold cross-validation "
            f"(mean squared error {np.mean(errors[name]):.4g} against {np.mean(errors['the chosen formula']):.4g})"
        )
    else:
        said = (
            f"then the least-squares line, as {passed_over} did not predict better than it beyond chance "
            f"and on the typical row "
            f"in {k}-fold cross-validation (mean squared error {np.mean(errors[passed_over]):.4g} "
            f"against the line's {np.mean(errors[floor]):.4g})"
        )
    note = f"{made.note}; {said}"
    return dataclasses.replace(made, front=front, chosen=index, selection="cross-validation", note=note)


def _rivals(made, problem, deadline, found, sample, fold_of):
    """({name: rival}, {name: its cross-validated squared errors, row by row
    of ``sample``}) of the models that compete with the chosen formula."""

    def time_for(seconds):
        return deadline is None or time.perf_counter() + seconds < deadline

    chosen = made.front[made.chosen]
    rivals = {"the chosen formula": chosen}
    errors = {"the chosen formula": cross_validation.error(chosen, sample, fold_of)}
    line = linear_floor(problem)
    if line is not None:
        rivals["the least-squares line"] = line
        errors["the least-squares line"] = cross_validation.error(line, sample, fold_of)
    # Ways of fitting whose terms or penalty the data choose: each is judged
    # with that choice made again on every fold, so its own luck is not
    # counted in its favour; five folds, not one per row, keep that
    # affordable.
    procedures = {
        "the ridge line": ridge_tokens,
        "a sparse model over generic terms": lambda part: sparse_tokens(part, found),
        "a sparse model of log|y|": log_scale_tokens,
    }
    for name, fit in procedures.items():
        if not time_for(0.0):
            break
        started = time.perf_counter()
        tokens = fit(problem)
        model = None if tokens is None else scored(tokens, problem.X, problem.y, problem.weights)
        # Judged only where the budget has room for a fit on every fold.
        if model is not None and time_for(cross_validation.FOLDS * (time.perf_counter() - started)):
            rivals[name] = model
            errors[name] = cross_validation.procedure_error(fit, sample, fold_of % cross_validation.FOLDS)
    if len(sample.y) <= cross_validation.LEAVE_ONE_OUT_ROWS:
        # Few rows: the rule that chose (description length, or the knee)
        # may have preferred a constant to a short formula of the front that
        # predicts far better. The short ones are cheap to refit row by
        # row; the simplest first, while the share of the budget lasts.
        short = [r for r in made.front if r is not chosen and r.complexity <= _SHORT_RIVAL]
        for position, result in enumerate(sorted(short, key=lambda r: r.complexity)):
            if not time_for(0.0):
                break
            squares = cross_validation.error(result, sample, fold_of)
            # With so few rows the rows' differences are a weak judge: a
            # formula of the front must halve the chosen one's error to
            # compete at all.
            if np.mean(squares) <= _FEW_ROWS_GAIN * np.mean(errors["the chosen formula"]):
                name = f"{_FRONT_RIVAL}{result.complexity} ({position + 1})"
                rivals[name] = result
                errors[name] = squares
    return rivals, errors


def front_keeping(results, *kept):
    """The Pareto front of the results (None left out), with the kept
    results added wherever the front would drop them, lowest error first."""
    front = pareto_front([r for r in results if r is not None])
    extra = [r for r in kept if r is not None and not any(r is f for f in front)]
    return sorted([*front, *extra], key=lambda r: (r.error, r.complexity)) if extra else front


def _guarded(candidates, train):
    """(the candidates with every formula that diverges inside the training
    box taken out (all of them kept if nothing would remain) and the
    least-squares line added, the line or None). Not filtered to a front:
    a formula the training error dominates may still be the better one on
    held-out rows."""
    box = pole_check.box_sample(train.X)
    kept = [r for r in candidates if pole_check.finite_on_box(r, box, train.y)] or list(candidates)
    line = linear_floor(train)
    if line is not None:
        kept.append(line)
    return kept, line
