"""Kepler's third law from the eight planets: T = C * a**(3/2).

The semi-major axes and periods are the planets' (NASA fact sheets), in
astronomical units and days, and again in metres and seconds: eight rows,
magnitudes up to 1e12 and 1e9. The estimator answers the law itself in
both, as a real formula over a positive variable.
"""

import numpy as np

from vorn_sr.sklearn import VornRegressor

a = np.array([0.387098, 0.723332, 1.000001018, 1.523679, 5.2044, 9.5826, 19.2184, 30.11])
T = np.array([87.9691, 224.701, 365.256363, 686.980, 4332.59, 10759.22, 30688.5, 60182.0])

for units, X, y in (("AU, days", a[:, None], T), ("m, s", a[:, None] * 1.495978707e11, T * 86400.0)):
    est = VornRegressor(max_time=5).fit(X, y)
    print(f"{units:9s} {est.result_.formula}  ({est.result_.complexity} tokens)  {est.sympy()}")
    print(f"          chosen by {est.selection_}: {est.selection_note_}")
