"""VornRegressor.plot_front: the front on a log error axis, the chosen
formula marked, exact fits drawn at a floor rather than lost."""

import os
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")

from vorn_sr.sklearn import VornRegressor


@pytest.fixture(scope="module")
def exact_fit():
    """A levels search on y = x0 * x1: a front from a constant down to the exact fit (error 0)."""
    X = np.random.default_rng(4).uniform(1.0, 3.0, size=(30, 2))
    est = VornRegressor(strategy="levels", max_complexity=3).fit(X, X[:, 0] * X[:, 1])
    assert est.result_.error == 0.0 and len(est.pareto_front_) > 1
    return est


# matplotlib's C++ font module throws exceptions, which AddressSanitizer's
# preloaded runtime cannot intercept (it aborts in __cxa_throw); the drawing
# is matplotlib's, so it is tested against the plain module only.
@pytest.mark.skipif(
    os.environ.get("VORN_SANITIZED_MODULE") == "1", reason="matplotlib cannot run under a preloaded AddressSanitizer"
)
def test_plot_front_draws_every_entry_on_a_log_axis_and_labels_the_chosen(exact_fit, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    ax = exact_fit.plot_front()
    assert ax.get_yscale() == "log"
    points = np.concatenate([c.get_offsets() for c in ax.collections])
    drawn = {(int(x), float(y)) for x, y in points}
    assert {c for c, _ in drawn} == {r.complexity for r in exact_fit.pareto_front_}
    assert all(y > 0 for _, y in drawn)  # the error of 0 sits at a positive floor
    assert [t.get_text() for t in ax.texts] == ["x0*x1"]
    path = tmp_path / "front.png"
    ax.figure.savefig(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_front_without_matplotlib_names_the_extra(exact_fit, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"plot_front needs matplotlib: pip install 'vorn_sr\[plot\]'"):
        exact_fit.plot_front()
