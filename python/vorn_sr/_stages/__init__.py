"""The stages that VornRegressor.fit composes.

A fit validates its input, builds one ``Problem`` (problem.py) and runs the
stages its strategy names (strategies.py), exact ones first:

- ``RationalLook`` (rational_look.py): an exact sparse rational law of
  monomials by linear algebra, before any search;
- ``UnitsReduction`` (units_reduction.py): with units, the search over the
  dimensionless groups, written back over the features;
- ``PowerLawFactor`` (power_law_factor.py): y searched over a power-law
  factor it looks to carry;
- ``EngineSearch`` (engine_search.py): the engine's search over every
  column, with checkpoints and warm starts;
- ``SumOfTerms`` (sum_of_terms.py): where no exact law was found, sums of
  the terms the searches found and of residual searches, refitted jointly.

Each stage transforms, searches and writes its answer back over the original
features by itself; formulas.py holds what they share. The default strategy
runs its stages inside a frame (held_out.py): the searches see a covering
subsample of the training rows (rows.py), their front is confirmed on all of
them (refit.py), the least-squares line joins it (linear_floor.py), formulas
with a pole in the data's box leave it (pole_check.py), and the formula is
chosen on held-out rows unless an exact law ends the fit, in which case a
shorter exact twin is looked for (shorter_form.py).
"""
