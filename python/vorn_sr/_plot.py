"""The Pareto front of a fitted VornRegressor as a picture (matplotlib)."""

from __future__ import annotations

import math

from vorn_sr import _selection
from vorn_sr._equations import named_formula

# Labels longer than this are cut: a deep formula would run off the axes.
_LABEL_CHARS = 60


def plot_front(estimator, ax=None):
    """Draws the error of every front entry against its complexity, the error
    on a log axis, and marks and labels the chosen formula (``result_``).
    Returns the matplotlib Axes; with ``ax=None`` it draws on a new figure.

    The front is drawn as a staircase. A chosen formula off the front (the
    last entry of ``pareto_front_`` when a simpler one fits the training
    rows better) is drawn apart, as a square outside the staircase.

    An exact fit has error 0, which a log axis cannot show: errors below a
    floor, a thousandth of the smallest positive error on the front (1e-30
    when none is positive), are drawn at the floor with a downward triangle;
    on a front of finite errors only errors of 0 lie below it.

    Needs matplotlib (``pip install 'vorn_sr[plot]'``).
    """
    try:
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator
    except ImportError as exc:
        raise ImportError("plot_front needs matplotlib: pip install 'vorn_sr[plot]'") from exc
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator, "result_")
    if ax is None:
        _, ax = plt.subplots()
    flags = _selection.on_front(estimator.pareto_front_)
    front = sorted((r for r, on in zip(estimator.pareto_front_, flags) if on), key=lambda r: (r.complexity, r.error))
    apart = [r for r, on in zip(estimator.pareto_front_, flags) if not on]
    positive = [r.error for r in [*front, *apart] if r.error > 0 and math.isfinite(r.error)]
    floor = min(positive) * 1e-3 if positive else 1e-30
    complexity = [r.complexity for r in front]
    error = [max(r.error, floor) for r in front]
    clipped = [r.error < floor for r in front]

    ax.plot(complexity, error, drawstyle="steps-post", color="0.6", linewidth=1, zorder=1)
    for marker, keep, label in (("o", False, "front"), ("v", True, f"error 0, drawn at {floor:.0e}")):
        points = [(c, e) for c, e, low in zip(complexity, error, clipped) if low == keep]
        if points:
            ax.scatter(*zip(*points), marker=marker, color="tab:blue", zorder=2, label=label)
    if apart:
        ax.scatter([r.complexity for r in apart], [max(r.error, floor) for r in apart], marker="s",
                   color="0.5", zorder=2, label="off the front")
    chosen = estimator.result_
    at = (chosen.complexity, max(chosen.error, floor))
    # A ring, so that the marker of the entry stays visible inside it.
    ax.scatter(*at, marker="o", s=240, facecolors="none", edgecolors="tab:red", linewidths=2, zorder=3,
               label="chosen")
    # The label reaches into the plot, away from the nearer side edge.
    shown = [*complexity, *(r.complexity for r in apart)]
    leftwards = chosen.complexity > (min(shown) + max(shown)) / 2
    ax.annotate(
        _label(estimator), at, xytext=(-10 if leftwards else 10, 10), textcoords="offset points",
        fontsize=9, color="tab:red", ha="right" if leftwards else "left", va="bottom",
    )
    ax.set_yscale("log")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("complexity")
    ax.set_ylabel("error")
    ax.set_title("Pareto front")
    ax.legend(fontsize=8)
    return ax


def _label(estimator):
    """The chosen formula over the feature names: SymPy's form with four
    significant digits when SymPy is there, else the formula text."""
    try:
        text = str(estimator.sympy().evalf(4))
    except ImportError:
        text = named_formula(estimator.result_.formula, estimator._feature_names())
    return text if len(text) <= _LABEL_CHARS else text[: _LABEL_CHARS - 3] + "..."
