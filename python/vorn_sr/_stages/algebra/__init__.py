"""Formula algebra: formulas as postfix tokens over the columns, built,
rewritten and evaluated. The operator table and its mask, monomials and
sums as tokens, folding and moving constants, exact rational algebra for
units, a reduction's columns and its formulas written back, and a formula's
values, error and the Pareto filter. It imports nothing of the stages and
is read by every room above it.
"""
