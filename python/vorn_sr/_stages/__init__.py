"""What VornRegressor.fit runs between validating its input and returning a
formula, in rooms by role, each importing only the rooms listed before it:

- ``algebra``: formulas as postfix tokens (monomials, sums, the operator
  table, rewriting constants, dimensions, reductions, values and errors);
- ``problem``: the problem value a fit hands its stages, its rows, and the
  inputs and units it is built from;
- ``engine``: the engine's search as the stages run it;
- ``selection``: refits, the one rule of what is exact, floors, pole and
  box checks, description length, held-out errors and the shorter exact
  form;
- ``looks``: the exact looks by linear algebra, whose laws the rule of
  exactness judges;
- ``stages``: the stage interface and every stage a strategy composes;
- ``frame``: the strategies, the choice of formula, and data of any
  magnitude scaled for the stages and written back.

``tests/check_layers.py`` holds the order. docs/architecture.md follows one
fit through them.
"""
