"""The default strategy's frame around its stages: the stages search a
covering subsample of the training rows, their front is confirmed (its
constants refitted) on the training rows, and the formula is chosen.

- An exact fit is chosen as the knee of the training error picks it: the
  simplest exact formula.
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

from vorn_sr import _selection
from vorn_sr._stages.algebra.evaluation import pareto_front
from vorn_sr._stages.problem import rows
from vorn_sr._stages.selection import held_out_error, pole_check, refit
from vorn_sr._stages.selection.description_length import shortest_description
from vorn_sr._stages.selection.linear_floor import linear_floor
from vorn_sr._stages.selection.shorter_form import shorter_exact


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


def run(search, problem, model_selection, exact_relative_error, look=None):
    """The Choice of the default strategy; ``search(problem)`` runs its
    stages and gives (front, levels finished, budget exhausted). ``look``,
    called the same way, runs first on rows covering all of the data, held
    out or not: an exact look (the rational law, linear algebra over as many
    monomials as there are rows) needs every row it can get, and an exact
    answer leaves nothing to choose."""
    if look is not None:
        choice, problem = _looked(look, problem, model_selection, exact_relative_error)
        if choice is not None:
            return choice
    split = rows.held_out_split(problem.X, problem.y)
    train = problem if split is None else rows.restricted(problem, split[0])
    sample = rows.restricted(train, rows.covering_rows(train.X, train.y, rows.SEARCH_ROWS))
    found, levels, exhausted = search(sample)
    candidates = refit.confirmed_front(found, train)
    exact = refit.exact_fit(candidates, train, exact_relative_error)
    if exact:
        front = pareto_front(refit.confirmed_front(candidates, problem) if split is not None else candidates)
        front = front or candidates
        note = "exact fit: the simplest formula at rounding error"
        return knee_choice(front, model_selection, problem, True, levels, exhausted, note)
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
        return Choice(front, chosen, "description length", note, False, levels, exhausted)
    if split is None or model_selection == "accuracy":
        refitted = candidates if split is None else refit.confirmed_all(candidates, problem)
        front = front_keeping(refitted, line and refitted[candidates.index(line)]) or candidates
        note = (
            "lowest training error" if model_selection == "accuracy"
            else f"{len(problem.y)} rows are too few to hold any out: the knee of the training error"
        )
        return knee_choice(front, model_selection, problem, False, levels, exhausted, note)
    held = rows.restricted(problem, split[1])
    pick = held_out_error.one_standard_error(candidates, held)
    refitted = refit.confirmed_all(candidates, problem)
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
    return Choice(front, chosen, "held-out", note, False, levels, exhausted)


def _looked(look, problem, model_selection, exact_relative_error):
    """(the Choice of an exact look's law, or None; the problem with the
    budget the look left). An exact law gets a search for a shorter twin."""
    started = time.perf_counter()
    distinct = rows.without_repeats(problem)
    everything = rows.restricted(distinct, rows.covering_rows(distinct.X, distinct.y, rows.SEARCH_ROWS))
    found, levels, exhausted = look(everything)
    front = refit.confirmed_front(found, problem)
    if refit.exact_fit(front, problem, exact_relative_error):
        longest = min(r.complexity for r in front)
        twins = shorter_exact(everything, longest, exact_relative_error)
        front = pareto_front([*refit.confirmed_front(twins, problem), *front]) or front
        note = "exact fit: the simplest formula at rounding error"
        return knee_choice(front, model_selection, problem, True, levels, exhausted, note), problem
    if problem.max_time is not None:
        left = max(problem.max_time - (time.perf_counter() - started), 1e-3)
        problem = dataclasses.replace(problem, max_time=left)
    return None, problem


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
