"""Draws the Pareto front of the README tour's fit into docs/front.png.

    python examples/front_picture.py

Needs the sklearn, sympy and plot extras: pip install ".[sklearn,sympy,plot]".
"""

import pathlib

import matplotlib

matplotlib.use("Agg")  # a file, not a window

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from vorn_sr.sklearn import VornRegressor

rng = np.random.default_rng(0)
X = pd.DataFrame({"speed": rng.uniform(1, 3, 200), "mass": rng.uniform(1, 2, 200)})
y = 0.5 * X["mass"] * X["speed"] ** 2

est = VornRegressor(max_complexity=8, max_time=60, strategy="levels").fit(X, y)
print(est.equations_[["complexity", "error", "sympy"]].to_string())

figure, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
est.plot_front(ax)
figure.tight_layout()
target = pathlib.Path(__file__).resolve().parent.parent / "docs" / "front.png"
figure.savefig(target)
print(f"wrote {target}")
