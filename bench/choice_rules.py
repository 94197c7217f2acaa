"""The last choice's rivals, recorded fold by fold, so that rules of choice
can be compared on the very same candidates (bench/real_data.py --methods
vorn-rivals, then this file on its JSON).

A real-data fit's outcome moves with the search's timing, so two runs of two
rules differ by more than the rules do. Here one run records, for every
outer fold, each rival the cross-validated choice saw: its complexity, its
squared errors row by row in the inner cross-validation, and its R^2 on the
outer fold's test rows. Where the training rows are few enough for leave-one-
out, it also records each rival's errors under repeated five-fold splits,
the alternative leave-one-out is measured against. Any rule is then a
function of the inner errors, scored by the outer R^2 of what it takes.

    PYTHONPATH=$PWD/python OMP_NUM_THREADS=1 python bench/real_data.py \\
        --methods vorn-rivals,linear --max-time 10 --jobs 2 --json rivals.json
    PYTHONPATH=$PWD/python python bench/choice_rules.py rivals.json

The rules are replayed with the package's own tests of chance and of the
typical row, so the default here is the default there.
"""

from __future__ import annotations

import json
import math
import statistics
import sys

import numpy as np

# Repeats of five-fold splits measured against leave-one-out.
REPEATS = 4
# The rivals whose terms or penalties are chosen again on every fold: their
# inner errors are honest estimates. The others are the search's formulas.
PROCEDURES = ("the least-squares line", "the ridge line", "a sparse model over generic terms",
              "a sparse model of log|y|")
LINE = "the least-squares line"
RIDGE = "the ridge line"
# Recorded, not rivals of the default: the rest of the front where
# description length chose.
FRONT = "front "


def record_rivals():
    """Patches the choice to record its rivals; returns the dict whose
    "records" each fit's rivals are appended to (with the scales the frame
    took, kept under "scales")."""
    from vorn_sr._stages.frame import choice, scaling
    from vorn_sr._stages.problem import rows
    from vorn_sr._stages.selection import cross_validation

    seen = {"records": [], "scales": None}
    of = scaling.Scaling.of.__func__

    def scales_kept(cls, X, y):
        seen["scales"] = of(cls, X, y)
        return seen["scales"]

    scaling.Scaling.of = classmethod(scales_kept)
    original = choice._rivals

    def recorded(made, problem, deadline, found, sample, fold_of):
        rivals, errors = original(made, problem, deadline, found, sample, fold_of)
        repeated = None
        if len(sample.y) <= cross_validation.LEAVE_ONE_OUT_ROWS:
            keys = rows.row_keys(sample.X, sample.y)
            runs = []
            for r in range(REPEATS):
                order = np.argsort((keys * np.uint64(2 * r + 3)) ^ np.uint64(0x9E3779B97F4A7C15 * (r + 1) % 2**64))
                fold_r = np.empty(len(order), dtype=np.int64)
                fold_r[order] = np.arange(len(order)) % cross_validation.FOLDS
                runs.append(original(made, problem, None, found, sample, fold_r)[1])
            common = [n for n in errors if all(n in e for e in runs)]
            repeated = {n: np.mean([e[n] for e in runs], axis=0).tolist() for n in common}
        # Copies: what is recorded besides the rivals must not join them.
        kept, shown = dict(rivals), dict(errors)
        if made.selection == "description length":
            # Few rows: every formula of the front, for the choice by the
            # lowest cross-validated error that description length is
            # measured against.
            for k, result in enumerate(made.front):
                if not any(result is r for r in rivals.values()):
                    kept[f"{FRONT}{k}"] = result
                    shown[f"{FRONT}{k}"] = cross_validation.error(result, sample, fold_of)
        seen["records"].append({"rivals": kept, "errors": {n: e.tolist() for n, e in shown.items()},
                                "repeated": repeated, "scales": seen["scales"]})
        return rivals, errors

    choice._rivals = recorded
    return seen


def outer_scores(seen, X, y, X_test, y_test, r2):
    """The recorded rivals of the last fit, each with its outer R^2."""
    from vorn_sr._stages.algebra.evaluation import real_predicted

    if not seen["records"]:
        return None
    last = seen["records"][-1]
    out = []
    for name, rival in last["rivals"].items():
        if last["scales"] is not None:
            rival = last["scales"].restored(rival, X)
        # As predict gives them: the real value where the complex one meets
        # an infinity on the way (C/(1/x) at x = 0).
        score = r2(real_predicted(rival, X_test), y_test)
        out.append({"name": name, "complexity": int(rival.complexity), "r2": score,
                    "errors": last["errors"][name],
                    "repeated": None if last["repeated"] is None else last["repeated"].get(name)})
    return out


# ---------------------------------------------------------------- the rules


def _beyond(squares, than, z=1.0):
    from vorn_sr._stages.selection.cross_validation import better_beyond_chance

    return better_beyond_chance(np.asarray(squares), np.asarray(than), z)


def _finite(rs, key, front=False):
    return [r for r in rs if r[key] is not None and np.all(np.isfinite(r[key]))
            and (front or not r["name"].startswith(FRONT))]


def _typically_better(squares, than):
    from vorn_sr._stages.selection.cross_validation import typically_better

    return typically_better(np.asarray(squares), np.asarray(than))


def default_rule(rs, key="errors", z=1.0, z_formulas=None, floors=(LINE,), typical=False, z_front=None):
    """The default: from the simplest, a more complex rival replaces the one
    taken where it predicts better beyond chance (z standard errors); the
    line is the floor. Variants: the search's formulas held to z_formulas
    against the floor, and the floor the best by mean of several."""
    ok = sorted(_finite(rs, key), key=lambda r: r["complexity"])
    if not ok:
        return None
    taken = ok[0]
    for r in ok[1:]:
        if _beyond(r[key], taken[key], z):
            taken = r
    candidates = [r for r in ok if r["name"] in floors]
    if not candidates:
        return taken
    floor = min(candidates, key=lambda r: np.mean(r[key]))
    needed = z if z_formulas is None or taken["name"] in PROCEDURES else z_formulas
    if z_front is not None and taken["name"].startswith("the front's formula"):
        needed = z_front
    if taken is not floor and not _beyond(taken[key], floor[key], needed):
        return floor
    if typical and taken is not floor and not _typically_better(taken[key], floor[key]):
        return floor
    return taken


def the_default(rs, key="errors"):
    """The rule the package takes now, by its own function."""
    from vorn_sr._stages.selection.cross_validation import taken_over_floor

    ok = [r for r in rs if r[key] is not None and not r["name"].startswith(FRONT)]
    if not ok:
        return None
    names = [r["name"] for r in ok]
    pick, _ = taken_over_floor(
        [np.asarray(r[key], dtype=float) for r in ok], [r["complexity"] for r in ok],
        names.index(LINE) if LINE in names else None,
        [i for i, n in enumerate(names) if n.startswith("the front's formula")],
    )
    return ok[pick]


def lowest_mean(rs, key="errors", front=False):
    ok = _finite(rs, key, front)
    return min(ok, key=lambda r: np.mean(r[key])) if ok else None


def honest_first(rs, key="errors"):
    """The procedures compete by their mean error alone (their estimates are
    honest); a formula of the search must beat the best of them beyond
    chance."""
    ok = _finite(rs, key)
    honest = [r for r in ok if r["name"] in PROCEDURES]
    if not honest:
        return default_rule(rs, key)
    best = min(honest, key=lambda r: np.mean(r[key]))
    formulas = sorted([r for r in ok if r["name"] not in PROCEDURES], key=lambda r: r["complexity"])
    beating = [r for r in formulas if _beyond(r[key], best[key])]
    return min(beating, key=lambda r: np.mean(r[key])) if beating else best


RULES = {
    "one SE, the line a floor by its mean": default_rule,
    "also the typical row": lambda rs: default_rule(rs, typical=True),
    "also the typical row, the front's formulas at 2 SE, the line alone left":
        lambda rs: default_rule(rs, typical=True, z_front=2.0),
    "the default: the preferred among the line and those that clear it": the_default,
    "two SE": lambda rs: default_rule(rs, z=2.0),
    "the search's formulas at 2 SE": lambda rs: default_rule(rs, z_formulas=2.0),
    "the floor the line or the ridge line": lambda rs: default_rule(rs, floors=(LINE, RIDGE)),
    "lowest mean": lowest_mean,
    "the procedures by mean, the formulas beyond chance": honest_first,
    "lowest mean, the whole front at few rows": lambda rs: lowest_mean(rs, front=True),
}


def main(path):
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import real_data

    results = json.load(open(path))["results"]
    line_of = {}
    for r in results:
        if r["method"] == "linear" and r.get("status") == "ok":
            line_of.setdefault(r["set"], []).append(r["r2"])
    by_set = {}
    for r in results:
        if r["method"] == "vorn-rivals" and r.get("status") == "ok":
            by_set.setdefault(r["set"], []).append(r)
    rules = dict(RULES)
    print(f"{len(by_set)} sets (the line from --methods linear in the same run)")
    header = ["set", "half", "line", "as run"] + list(rules)
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    table = []
    for s in real_data.SETS:
        folds = by_set.get(s.name)
        if not folds or s.name not in line_of:
            continue
        row = {"set": s.name, "half": s.half, "line": np.mean(line_of[s.name]),
               "as run": np.mean([f["r2"] for f in folds])}
        for label, rule in rules.items():
            # A fold answered by an exact law had no rivals: every rule keeps it.
            picks = [rule(f["rivals"]) if f.get("rivals") else None for f in folds]
            row[label] = np.mean([f["r2"] if p is None else p["r2"] for p, f in zip(picks, folds)])
        table.append(row)
        print("| " + " | ".join([s.name, s.half] + [f"{row[k]:.3f}" for k in header[2:]]) + " |")
    for half in ("dev", "validation", "both"):
        rows = [r for r in table if half == "both" or r["half"] == half]
        if not rows:
            continue
        cells = []
        for k in header[2:]:
            below = sum(r[k] < r["line"] - 0.005 for r in rows)
            cells.append(f"{statistics.median([r[k] for r in rows]):.3f} ({below} below)")
        print(f"| median, {half} | {len(rows)} sets | " + " | ".join(cells) + " |")
    few_rows_table(by_set, real_data.SETS)
    # Few rows: leave-one-out against repeated five-fold, the default rule.
    print()
    print("Folds with leave-one-out: the default rule (now) on leave-one-out errors and on repeated five-fold errors")
    print("| set | folds | leave-one-out | repeated five-fold |")
    print("|---|---|---|---|")
    for s in real_data.SETS:
        folds = [f for f in by_set.get(s.name, []) if f.get("rivals") and f["rivals"][0]["repeated"] is not None]
        if not folds:
            continue
        loo = [the_default(f["rivals"]) for f in folds]
        rep = [the_default(f["rivals"], key="repeated") for f in folds]
        print(f"| {s.name} | {len(folds)} | {np.mean([p['r2'] for p in loo if p]):.3f} | {np.mean([p['r2'] for p in rep if p]):.3f} |")



def few_rows_table(by_set, sets):
    """Where description length chose (too few rows to hold any out): its
    pick against the front's formula of lowest cross-validated error, and
    the simplest one that no other beats beyond chance."""
    print()
    print("Few rows, the front alone: description length against the cross-validated error")
    print("| set | folds | description length | lowest mean | one standard error |")
    print("|---|---|---|---|---|")
    for s in sets:
        folds = [f for f in by_set.get(s.name, []) if f.get("rivals")
                 and any(r["name"].startswith(FRONT) for r in f["rivals"])]
        if not folds:
            continue
        front = [[r for r in f["rivals"] if r["name"].startswith(FRONT) or r["name"] == "the chosen formula"]
                 for f in folds]
        picks = {
            "dl": [next(r for r in rs if r["name"] == "the chosen formula") for rs in front],
            "min": [lowest_mean(rs, front=True) for rs in front],
            "se": [default_rule([dict(r, name="") for r in rs]) for rs in front],
        }
        cells = [f"{np.mean([p['r2'] for p in ps if p]):.3f}" for ps in picks.values()]
        print(f"| {s.name} | {len(folds)} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1])
