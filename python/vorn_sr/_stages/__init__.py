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
  column, with checkpoints and warm starts.

Each stage transforms, searches and writes its answer back over the original
features by itself; formulas.py holds what they share.
"""
